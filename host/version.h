// The build's version, four dot-separated numbers from the CMake project.
#pragma once
namespace ox {
const char* GetVersion();
}
