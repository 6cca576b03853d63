// The stand-in PIN-dialog framework's "pin-fd" setting: the PIN read once
// from a pipe whose descriptor is closed afterwards.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tolvane_testing/tokens/FakePinDialogFramework.h"

using tolvane_testing::FakePinDialogFramework;

namespace {

using PinDialogFn = int (*)(int, int, const char**, size_t*, void*, void*);

// The PIN that the stand-in hands out for a login dialog.
std::string HandedOut() {
    void* handle = dlopen(FakePinDialogFramework::Path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nullptr, handle);
    if (!handle)
        return std::string();
    const auto dialog = reinterpret_cast<PinDialogFn>(dlsym(handle, "PINDialogP"));
    const char* pin = nullptr;
    size_t length = 0;
    EXPECT_EQ(0, dialog(1, 1, &pin, &length, nullptr, nullptr));
    std::string copy = pin ? std::string(pin, length) : std::string();
    dlclose(handle);
    return copy;
}

// A pipe's read end with `content` written and the write end closed.
int PipeWith(const std::string& content) {
    int ends[2];
    if (pipe(ends) != 0)
        throw std::runtime_error("pipe failed");
    EXPECT_EQ(static_cast<ssize_t>(content.size()), write(ends[1], content.data(), content.size()));
    close(ends[1]);
    return ends[0];
}

bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

TEST(FakePinDialogTest, PinFromDescriptorReadOnceAndClosed) {
    FakePinDialogFramework framework;
    const struct {
        const char* name;
        std::string written;
        std::string pin;
    } cases[] = {
        {"one line", "123456\n", "123456"},
        {"no line feed", "98 76", "98 76"},
        {"only the last line feed goes", "a\n\n", "a\n"},
        {"longer than one read", std::string(700, 'x') + "\n", std::string(700, 'x')},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = PipeWith(c.written);
        framework.Configure("pin-fd " + std::to_string(fd));
        EXPECT_FALSE(IsOpen(fd));
        EXPECT_EQ(c.pin, HandedOut());
        EXPECT_EQ(c.pin, HandedOut());  // read once, handed out again
    }
    // Later settings still replace it.
    framework.Configure("pin 1111");
    EXPECT_EQ("1111", HandedOut());
}

TEST(FakePinDialogTest, BadDescriptorRefusedAndPinKept) {
    FakePinDialogFramework framework;
    framework.Configure("pin 4321");
    const int closed = PipeWith("");
    close(closed);
    for (const std::string& setting : {"pin-fd " + std::to_string(closed), std::string("pin-fd"),
                                       std::string("pin-fd 3x"), std::string("pin-fd -1")}) {
        SCOPED_TRACE(setting);
        EXPECT_THROW(framework.Configure(setting), std::invalid_argument);
        EXPECT_EQ("4321", HandedOut());
    }
}
