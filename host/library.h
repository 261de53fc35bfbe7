// Closing plugin libraries; main thread, during loading and shutdown.
#pragma once

#include <string>

class wxDynamicLibrary;

namespace ox {

// Closes the library and deletes the object. A close that the dynamic loader
// refuses is logged as a warning naming fileName; returns whether it closed.
bool CloseLibrary(wxDynamicLibrary* library, const std::string& fileName);

// Deletes the object but leaves the library mapped, for a library that a
// thread may still run in.
void AbandonLibrary(wxDynamicLibrary* library);

} // namespace ox
