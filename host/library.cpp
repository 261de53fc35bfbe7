// Closing plugin libraries; main thread, during loading and shutdown.
#include "host/library.h"

#include <dlfcn.h>
#include <wx/dynlib.h>
#include <wx/log.h>

namespace ox {

// wxDynamicLibrary::Unload gives no result, so the handle is closed here.
bool CloseLibrary(wxDynamicLibrary* library, const std::string& fileName) {
    if (!library)
        return true;
    wxDllType handle = library->Detach();
    delete library;
    if (handle && dlclose(handle) != 0) {
        const char* reason = dlerror();
        wxLogWarning("plugin %s library did not close: %s",
                     wxString(fileName.c_str(), *wxConvFileName),
                     wxString(reason ? reason : "unknown error"));
        return false;
    }
    return true;
}

void AbandonLibrary(wxDynamicLibrary* library) {
    if (!library)
        return;
    library->Detach();
    delete library;
}

} // namespace ox
