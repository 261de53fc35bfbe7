// Shared set-up of the integration tests: a core directory with the
// integration plugins and fixtures, free loopback ports, programs on PATH,
// and plain HTTP over loopback.
#pragma once

#include "testsupport.h"

#include <memory>
#include <string>
#include <vector>

namespace integtest {

namespace fs = std::filesystem;

// The full path of a program on PATH, or empty.
std::string FindProgram(const std::string& name);
// Copies the integration plugin `name` (without .so) into dir/plugins.
fs::path InstallPlugin(const std::string& name, const fs::path& dir);
// Starts `exe -d` in the console run. Another checkout's tests on the same
// machine may hold the single-instance guard for a while, so it first waits
// for the guard to be free; within one test run LOCK keeps the others away.
std::unique_ptr<vdztest::Child> StartCore(const fs::path& exe, bool keepStdinOpen,
                                          std::vector<std::string> env = {});
// GET http://127.0.0.1:port<path> on a connection closed after it; the
// whole response, or empty on failure.
std::string HttpGet(int port, const std::string& path);

} // namespace integtest
