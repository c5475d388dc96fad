// Names of the objects through which the ASIO driver and the control panel coordinate.
// They are literal and must not change: programs of different versions meet through them.
// The mutexes live in the global namespace; the events carry no prefix and so live in the
// session's own namespace.
//
// Include after <windows.h>.
#pragma once

// Held around device enumeration, the panel's private property requests and rate changes.
inline constexpr WCHAR DeviceAccessMutexName[] = L"Global\\{3AA582BC-7D80-4c03-A62C-A3ED09D7A84A}";
// Held by the ASIO driver for the whole life of an initialized driver object.
inline constexpr WCHAR DriverRunMutexName[] = L"Global\\{CCA64CD0-8FC1-4450-BC75-693783DE1494}";
// Taken without waiting: one initialized driver object in the system.
inline constexpr WCHAR DriverInstanceMutexName[] = L"Global\\{9F3A6C10-EC1B-4ea1-87B5-CB0A9A2328D9}";
// Created owned by the control panel for its lifetime: one panel at a time.
inline constexpr WCHAR PanelInstanceMutexName[] = L"Global\\{9BFACD71-5BE3-4e04-9A4A-7230F325D7AC}";

// Manual reset: set while the ASIO driver streams.
inline constexpr WCHAR DriverBusyEventName[] = L"{293A31E7-804C-43f9-9F56-1A9D038C6113}";
// Manual reset: exists while an ASIO driver object lives.
inline constexpr WCHAR DriverPresentEventName[] = L"{F345B7BC-2D26-45e4-99BB-FB29463FFC50}0";
// Auto reset: set by the control panel after it wrote a setting.
inline constexpr WCHAR SettingsChangedEventName[] = L"{F345B7BC-2D26-45e4-99BB-FB29463FFC50}1";

// Text of the window message registered by RegisterDriverMessage.
inline constexpr WCHAR DriverMessageName[] = L"Aurvik Tessivo Driver";
