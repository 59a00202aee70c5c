// One include, compiled with the include roots of the library under test
// (see CMakeLists.txt in this folder).
#include PROBE_HEADER
