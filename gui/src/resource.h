#pragma once
// Numbers of the proxy manager's templates, controls, strings and commands.
namespace zuvane {

// Templates and images.
inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_ZUVANE_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;  // the program's icon
inline constexpr int IDD_OPTIONS = 129;
inline constexpr int IDD_CREATE_PROXY = 131;
inline constexpr int IDB_PICTURE = 132;

// Strings.
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDP_SOCKETS_INIT_FAILED = 103;

// The About item of the main window's system menu.
inline constexpr int IDM_ABOUTBOX = 0x0010;

// The tray icon's menu (Create and Destroy are the buttons' own commands).
inline constexpr int ID_TRAY_SHOW = 32771;
inline constexpr int ID_TRAY_QUIT = 32772;

// The main window's timer, which reads the proxy again.
inline constexpr int IDT_STATUS = 1;

// Labels share the id of unnamed static controls.
inline constexpr int IDC_STATIC = -1;

// Main window.
inline constexpr int IDC_CREATE = 3;
inline constexpr int IDC_DESTROY = 4;
inline constexpr int IDC_VIEW = 5;
inline constexpr int IDC_OPTIONS = 7;
inline constexpr int IDC_SUBJECT = 1001;
inline constexpr int IDC_CREATED = 1003;
inline constexpr int IDC_GOOD_TILL = 1004;

// Create Proxy.
inline constexpr int IDC_HOURS = 1015;
inline constexpr int IDC_BITS = 1016;
inline constexpr int IDC_USER_SUBJECT = 1017;

// Options.
inline constexpr int IDC_CERT_FILE = 1004;
inline constexpr int IDC_KEY_FILE = 1005;
inline constexpr int IDC_PROXY_FILE = 1006;
inline constexpr int IDC_BROWSE_CERT = 1007;
inline constexpr int IDC_BROWSE_KEY = 1008;
inline constexpr int IDC_BROWSE_PROXY = 1009;
inline constexpr int IDC_CERT_DIR = 1010;
inline constexpr int IDC_BROWSE_DIR = 1011;
inline constexpr int IDC_MODULE = 1012;
inline constexpr int IDC_BROWSE_MODULE = 1013;

}  // namespace zuvane
