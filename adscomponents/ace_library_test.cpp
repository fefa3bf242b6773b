// The loader of the client engine, pointed at libraries that are not the engine: the connect
// fails through the component's usual path with the loader's reason, and never crashes.
#include "adscomponents/ace_library.h"

#include <gtest/gtest.h>

#include <string>

#include "vcl/forms.h"

namespace {

class AceLibraryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Application->Initialize(); }
};

TEST_F(AceLibraryTest, AnEngineThatCannotBeLoadedFailsTheConnectWithTheLoadersReason) {
  const struct {
    std::string library, reason;
  } cases[] = {
      {"libace-absent.so.1",
       "libace-absent.so.1: cannot open shared object file: No such file or directory"},
      {"libm.so.6", "libm.so.6: undefined symbol: AdsConnect60"},  // a library, not the engine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    AceLibrary library(c.library);
    TAdsConnection connection(nullptr, {.ConnectPath = "/srv/data/company.add"}, library.Engine());
    std::string message;
    try {
      connection.SetIsConnected(true);
    } catch (const EAdsDatabaseError& error) {
      message = error.Message;
    }
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(message.rfind("The client engine " + c.library + " could not be loaded: ", 0), 0u)
        << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("; install the libace1 package of this program's version"))
        << message;

    // The same failure on this thread, with its number: each call tries the load again.
    ADSHANDLE handle = 0;
    EXPECT_EQ(library.Connect60("/srv/data/company.add", ADS_LOCAL_SERVER, "", "", 0, &handle),
              static_cast<UNSIGNED32>(AE_INTERNAL_ERROR));
    UNSIGNED32 code = 0;
    char text[ADS_MAX_ERROR_LEN];
    UNSIGNED16 length = sizeof text;
    EXPECT_EQ(library.GetLastError(&code, text, &length), static_cast<UNSIGNED32>(AE_SUCCESS));
    EXPECT_EQ(code, static_cast<UNSIGNED32>(AE_INTERNAL_ERROR));
    EXPECT_EQ(std::string(text, length), message);
  }
}

}  // namespace
