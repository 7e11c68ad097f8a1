// The device control's test program, through the simulated scale. Run with
// --hold-acquire it is instead the second process of the cross-process
// acquire tests (see core/test_acquire.cpp).
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <cstring>

int HoldAcquireChild(int argc, char** argv);

int main(int argc, char** argv) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc;
    if (argc >= 2 && std::strcmp(argv[1], "--hold-acquire") == 0) {
        rc = HoldAcquireChild(argc, argv);
    } else {
        testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    ::CoUninitialize();
    return rc;
}
