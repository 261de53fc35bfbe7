// The same layout check, compiled as C++: the header must mean the same there.
#include "layout.c"
