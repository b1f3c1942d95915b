// Included into every source of a wheel's extension (tools/wheel.sh). The C-stack check's
// two pthread calls are the only glibc symbols the extension needs newer than 2.17: glibc
// 2.32 and 2.34 moved them into libc under new versions, with the same behaviour. Binding
// them to their first versions lets the wheels load on glibc 2.17 and later.
#pragma once
#if defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#else
#error "tools/wheel-glibc.h knows the first glibc versions of x86_64 and aarch64 only"
#endif
