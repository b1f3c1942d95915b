/*
 * Builds the `_cquoril` extension module through multi-phase initialisation. `module_create` makes
 * one module object per process, refuses a second interpreter, and hands the stored module back on
 * later creates. `module_exec` runs `exec_steps`, which records the module in `module_globals`,
 * readies the Packer and Unpacker types, and imports datetime and the `ext` and `exceptions`
 * siblings. It also fills the shared constants and interned names the other files read. A failed
 * exec forgets the module so a later import can retry, while values already made are kept and
 * reused. `raise_by_name` looks up an exception in the module namespace, then the builtins, at the
 * moment it raises.
 */
#include "_cquoril/module.h"

#include <cstdio>
#include <iterator>

#include "_cquoril/args.h"
#include "_cquoril/dt.h"
#include "_cquoril/ft.h"

ModuleGlobals module_globals;

namespace {

// ID of the first interpreter to create the module; -1 until then.
int64_t first_interpreter_id = -1;

// Returns a new reference to what `name` is bound to, from the module dict, else the builtins
// module dict; if neither has it, NameError is set and the Ref is null. Needs exec to have set
// `module` and `builtins`.
Ref exception_by_name(const char* name) {
  Ref key(PyUnicode_FromString(name));
  if (!key) return Ref();
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(PyModule_GetDict(module_globals.module), key.get(), &found) < 0)
    return Ref();
  if (!found && PyDict_GetItemRef(PyModule_GetDict(module_globals.builtins), key.get(), &found) < 0)
    return Ref();
  if (!found) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
  return Ref(found);
}

}  // namespace

void raise_by_name(const char* name, PyObject* args) {
  Ref cls = exception_by_name(name);
  if (!cls) return;
  PyObject* c = cls.get();
  // A bound instance, not a class, is raised as it stands, with its own type.
  if (PyExceptionInstance_Check(c)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(c)), c);
    return;
  }
  if (!PyExceptionClass_Check(c)) {
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
    return;
  }
  // `args` is passed as positional arguments; null calls the class with none.
  Ref instance(args ? PyObject_Call(c, args, nullptr) : PyObject_CallNoArgs(c));
  if (!instance) return;
  if (!PyExceptionInstance_Check(instance.get())) {
    PyErr_Format(PyExc_TypeError,
                 "calling %R should have returned an instance of BaseException, not %R", c,
                 reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
    return;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
}

void raise_by_name_msg(const char* name, const char* message) {
  // The message becomes the single positional argument; if the tuple cannot be built, that error
  // stays set and nothing else is raised.
  Ref args(Py_BuildValue("(s)", message));
  if (args) raise_by_name(name, args.get());
}

namespace {

// Copies `spec.from` to `module.to`. A missing attribute is not an error, and with `skip_none`
// neither is a None value. Returns -1 only when the lookup or the set fails.
int copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to,
                   bool skip_none) {
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttrString(spec, from, &value) < 0) return -1;
  Ref owned(value);
  if (!value || (skip_none && value == Py_None)) return 0;
  return PyObject_SetAttrString(module, to, value);
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  // The first create pins the process to its interpreter; a create from any other interpreter ID
  // fails with ImportError.
  if (first_interpreter_id == -1) {
    first_interpreter_id = id;
  } else if (first_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  // Once exec has stored a module, later creates in this interpreter return that object instead of
  // building a new one.
  if (module_globals.module) return Py_NewRef(module_globals.module);
  Ref name(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  if (copy_spec_attr(spec, module.get(), "loader", "__loader__", false) < 0 ||
      copy_spec_attr(spec, module.get(), "origin", "__file__", false) < 0 ||
      copy_spec_attr(spec, module.get(), "parent", "__package__", false) < 0 ||
      copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true) < 0)
    return nullptr;
  return module.release();
}

// Against the headers the module was compiled with: their ABI is what must match.
int check_version() {
  // `Py_Version` holds the major version in its top byte and the minor in the next, so 0x030D00F0
  // gives 3.13.
  int major = (Py_Version >> 24) & 0xff, minor = (Py_Version >> 16) & 0xff;
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, "quoril._cquoril", "does not match", major,
                minor);
  // A mismatch is only a warning; this returns -1 only when the warning is turned into an error.
  return PyErr_WarnEx(nullptr, message, 1);
}

int ready_type(PyObject* module, PyTypeObject* type, const char* name) {
  if (PyType_Ready(type) < 0) return -1;
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

// `from .<sibling> import names...`, with the submodule fallback of import_from.
int import_from_sibling(PyObject* module, const char* sibling, const char* const* names, int count,
                        PyObject** out) {
  // The names form a fromlist, so the level-1 import loads them as submodules when they are not
  // attributes of the sibling.
  Ref fromlist(PyList_New(0));
  if (!fromlist) return -1;
  for (int i = 0; i < count; i++) {
    Ref n(PyUnicode_FromString(names[i]));
    if (!n || PyList_Append(fromlist.get(), n.get()) < 0) return -1;
  }
  Ref sibling_name(PyUnicode_FromString(sibling));
  if (!sibling_name) return -1;
  // The module's dict serves as globals, so the relative import resolves against its
  // `__package__`.
  Ref imported(PyImport_ImportModuleLevelObject(sibling_name.get(), PyModule_GetDict(module),
                                                nullptr, fromlist.get(), 1));
  if (!imported) return -1;
  for (int i = 0; i < count; i++) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(imported.get(), names[i], &value) < 0) return -1;
    if (!value) {
      Ref modname(PyObject_GetAttrString(imported.get(), "__name__"));
      if (!modname) return -1;
      Ref full(PyUnicode_FromFormat("%U.%s", modname.get(), names[i]));
      if (!full) return -1;
      // A name the sibling lacks as an attribute is looked up in `sys.modules` as
      // `<sibling>.<name>`.
      if (PyDict_GetItemRef(PyImport_GetModuleDict(), full.get(), &value) < 0) return -1;
      if (!value) {
        Ref n(PyUnicode_FromString(names[i]));
        PyErr_Format(PyExc_ImportError, "cannot import name %S", n.get());
        return -1;
      }
    }
    // `out[i]` takes a new reference. On failure the entries already filled stay filled, and the
    // caller must release them.
    replace_field(&out[i], value);
  }
  return 0;
}

int exec_steps(PyObject* module) {
  // Returns 1 when this same module was already executed, -1 for a different one, and 0 after a
  // fresh run.
  if (module_globals.module) {
    if (module_globals.module == module) return 1;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module '_cquoril' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  // Recorded first, so `raise_by_name` and a re-entered exec see it; `module_exec` undoes this if
  // a later step fails.
  module_globals.module = Py_NewRef(module);
  module_declare_no_gil(module);
  // Kept across a failed exec and reused by the next attempt, like the guarded fields further
  // down.
  if (!module_globals.builtins) module_globals.builtins = PyImport_ImportModule("builtins");
  if (!module_globals.builtins ||
      PyModule_AddObjectRef(module, "__builtins__", module_globals.builtins) < 0)
    return -1;
  if (check_version() < 0) return -1;
  if (packer_params_init() < 0 || unpacker_params_init() < 0 || unpackb_params_init() < 0)
    return -1;
  if (ready_type(module, &PackerType, "Packer") < 0 ||
      ready_type(module, &UnpackerType, "Unpacker") < 0)
    return -1;
  // The capsule has to be loaded before `dt_api()` is used to build the epoch.
  module_globals.datetime_api = PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0);
  if (!module_globals.datetime_api) return -1;
  Ref datetime_module(PyImport_ImportModule("datetime"));
  if (!datetime_module || PyModule_AddObjectRef(module, "datetime", datetime_module.get()) < 0)
    return -1;
  Ref timezone(PyObject_GetAttrString(datetime_module.get(), "timezone"));
  if (!timezone) return -1;
  PyObject* utc = PyObject_GetAttrString(timezone.get(), "utc");
  if (!utc) return -1;
  replace_field(&module_globals.utc, utc);
  PyObject* epoch = dt_api()->DateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0, module_globals.utc,
                                                       dt_api()->DateTimeType);
  if (!epoch) return -1;
  replace_field(&module_globals.epoch, epoch);

  static const char* const ext_names[] = {"ExtType", "Timestamp"};
  PyObject* ext_values[std::size(ext_names)] = {};
  if (import_from_sibling(module, "ext", ext_names, std::size(ext_names), ext_values) < 0) {
    // Only `ext_values[0]` can be set when the import fails, since a failure on the second name
    // leaves `out[1]` empty.
    Py_XDECREF(ext_values[0]);
    return -1;
  }
  replace_field(&module_globals.ext_type, ext_values[0]);
  replace_field(&module_globals.timestamp_type, ext_values[1]);

  static const char* const exc_names[] = {"BufferFull", "OutOfData", "ExtraData", "FormatError",
                                          "StackError"};
  PyObject* exc_values[std::size(exc_names)] = {};
  int rc = import_from_sibling(module, "exceptions", exc_names, std::size(exc_names), exc_values);
  for (size_t i = 0; i < std::size(exc_names) && rc == 0; i++)
    if (PyModule_AddObjectRef(module, exc_names[i], exc_values[i]) < 0) rc = -1;
  for (PyObject* v : exc_values) Py_XDECREF(v);
  if (rc < 0) return -1;

  // Each of these is made only while unset, so a retried exec keeps the objects a failed one made.
  if (!module_globals.billion &&
      !(module_globals.billion = PyLong_FromLong(NANOSECONDS_PER_SECOND)))
    return -1;
  struct {
    PyObject** slot;
    const char* text;
  } names[] = {
      {&module_globals.str_data, "data"},       {&module_globals.str_code, "code"},
      {&module_globals.str_seconds, "seconds"}, {&module_globals.str_nanoseconds, "nanoseconds"},
      {&module_globals.str_items, "items"},     {&module_globals.str_read, "read"}};
  for (auto& name : names)
    if (!*name.slot && !(*name.slot = PyUnicode_InternFromString(name.text))) return -1;
  if (!module_globals.thread_cache_key &&
      !(module_globals.thread_cache_key = PyUnicode_InternFromString("quoril._cquoril.key_cache")))
    return -1;
  if (unpackb_defaults_init() < 0) return -1;  // after ExtType, the default ext_hook
  // Both functions are bound to the module as `self` and added under their own `ml_name`.
  for (PyMethodDef* def : {&default_read_extended_type_def, &unpackb_def}) {
    Ref fn(PyCFunction_NewEx(def, module, nullptr));
    if (!fn || PyModule_AddObjectRef(module, def->ml_name, fn.get()) < 0) return -1;
  }
  // Private: the package's one-shot quoril.packb.
  Ref packb(PyCFunction_NewEx(&packb_def, module, nullptr));
  if (!packb || PyModule_AddObjectRef(module, "_packb", packb.get()) < 0) return -1;
  Ref test_dict(PyDict_New());
  // An empty `__test__`, added to the namespace.
  if (!test_dict || PyModule_AddObjectRef(module, "__test__", test_dict.get()) < 0) return -1;
  return 0;
}

int module_exec(PyObject* module) {
  int rc = exec_steps(module);
  if (rc == 1) return 0;
  if (rc < 0 && module_globals.module == module) {
    module_globals.module = nullptr;
    Py_DECREF(module);
  }
  return rc;
}

// `Py_mod_gil` declares that the module runs without the GIL on free-threaded builds.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Empty table: the module's functions are created and added during exec instead.
PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_cquoril", nullptr, 0,       module_methods,
    module_slots,          nullptr,    nullptr, nullptr,
};

}  // namespace

// Returns the definition for multi-phase initialisation; creation and exec run later through the
// slots.
PyMODINIT_FUNC PyInit__cquoril() { return PyModuleDef_Init(&module_def); }
