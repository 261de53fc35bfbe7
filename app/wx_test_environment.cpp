// The framework set up once for a whole test program and torn down after
// it: linked into the app tests that log through wxLog. gtest's main thread.
#include <gtest/gtest.h>

#include <memory>
#include <wx/init.h>

namespace {

class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_pInit = std::make_unique<wxInitializer>(); }
    void TearDown() override { m_pInit.reset(); }

private:
    std::unique_ptr<wxInitializer> m_pInit;
};
const auto* g_WxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

} // namespace
