// CPython's <datetime.h>, which our own src/datetime.h hides on the include path: include
// this one with angle brackets so that the search for the next datetime.h starts after src/.
#pragma once
#pragma GCC system_header
#include_next <datetime.h>
