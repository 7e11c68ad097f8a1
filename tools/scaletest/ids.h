// Control ids and names of the scale test window. The window's controls are
// found by these ids (GetDlgItem), so a program that drives the window by
// messages, such as its test, uses the same numbers.
#pragma once

namespace scaletest {

// The main window's class: FindWindow finds a running test window by it.
constexpr wchar_t kWindowClass[] = L"VarnOposScaleTestWindow";

enum ControlId : int {
    // Device picker.
    kIdDevice = 100,
    kIdDeviceInfo,
    kIdReloadDevices,
    // Methods.
    kIdOpen = 200,
    kIdClose,
    kIdClaim,
    kIdClaimTimeout,
    kIdRelease,
    kIdReadWeight,
    kIdReadTimeout,
    kIdZeroScale,
    kIdClearInput,
    kIdCheckHealth,
    kIdHealthLevel,
    kIdDirectIO,
    kIdDioCommand,
    kIdDioData,
    kIdDioString,
    kIdUnitPrice,  // a checkout scale's unit price for ReadWeight ("2.50"; empty: none set)
    kIdTare,       // and its tare ("0.100"; empty: none set)
    // Properties switched by check boxes (each toggles its property).
    kIdDeviceEnabled = 300,
    kIdDataEventEnabled,
    kIdAsyncMode,
    kIdFreezeEvents,
    kIdPowerNotify,
    kIdAutoDisable,
    kIdLive,
    kIdStatusNotify,  // usable only where the level has it (1.9 and later)
    kIdZeroValid,     // usable only where the level has it (1.13)
    // Displays.
    kIdWeight = 400,
    kIdWeightState,
    kIdResult,
    kIdProperties,
    kIdLog,
    kIdSaveLog,
    kIdClearLog,
    kIdPrice,  // the scale's unit price and price to pay of the last read
    // Labels (no behaviour).
    kIdLabelFirst = 500,
    // Writes every displayed text to the file named by --dump (test runs only).
    kIdTestDump = 900,
};

}  // namespace scaletest
