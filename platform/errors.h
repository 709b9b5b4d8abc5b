// Windows, Winsock and resolver error numbers, the thread's last error, the
// mapping from POSIX errno values and the system's message texts.
//
// The program reports failures as Windows error numbers; the POSIX side of the
// platform layer turns errno values into the number the Windows call would have
// given, so everything above the layer sees the same values on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Windows error numbers.
inline constexpr std::uint32_t kWinSuccess = 0;
inline constexpr std::uint32_t kWinInvalidFunction = 1;
inline constexpr std::uint32_t kWinFileNotFound = 2;
inline constexpr std::uint32_t kWinPathNotFound = 3;
inline constexpr std::uint32_t kWinTooManyOpenFiles = 4;
inline constexpr std::uint32_t kWinAccessDenied = 5;
inline constexpr std::uint32_t kWinInvalidHandle = 6;
inline constexpr std::uint32_t kWinNotEnoughMemory = 8;
inline constexpr std::uint32_t kWinInvalidData = 13;
inline constexpr std::uint32_t kWinOutOfMemory = 14;
inline constexpr std::uint32_t kWinWriteProtect = 19;
inline constexpr std::uint32_t kWinGenFailure = 31;
inline constexpr std::uint32_t kWinSharingViolation = 32;
inline constexpr std::uint32_t kWinHandleEof = 38;
inline constexpr std::uint32_t kWinNotSupported = 50;
inline constexpr std::uint32_t kWinFileExists = 80;
inline constexpr std::uint32_t kWinInvalidParameter = 87;
inline constexpr std::uint32_t kWinBrokenPipe = 109;
inline constexpr std::uint32_t kWinDiskFull = 112;
inline constexpr std::uint32_t kWinInsufficientBuffer = 122;
inline constexpr std::uint32_t kWinInvalidName = 123;
inline constexpr std::uint32_t kWinDirNotEmpty = 145;
inline constexpr std::uint32_t kWinBusy = 170;
inline constexpr std::uint32_t kWinAlreadyExists = 183;
inline constexpr std::uint32_t kWinFilenameExcedRange = 206;
inline constexpr std::uint32_t kWinFileTooLarge = 223;
inline constexpr std::uint32_t kWinMoreData = 234;
inline constexpr std::uint32_t kWinNoMoreItems = 259;
inline constexpr std::uint32_t kWinDirectory = 267;
inline constexpr std::uint32_t kWinInvalidFlags = 1004;
inline constexpr std::uint32_t kWinNoUnicodeTranslation = 1113;
inline constexpr std::uint32_t kWinRegistryCorrupt = 1015;
inline constexpr std::uint32_t kWinIoDevice = 1117;
inline constexpr std::uint32_t kWinNotFound = 1168;
inline constexpr std::uint32_t kWinTimeout = 1460;
inline constexpr std::uint32_t kWinCantResolveFilename = 1921;

// Winsock error numbers.
inline constexpr std::uint32_t kWsaNotEnoughMemory = 8;
inline constexpr std::uint32_t kWsaEintr = 10004;
inline constexpr std::uint32_t kWsaEbadf = 10009;
inline constexpr std::uint32_t kWsaEacces = 10013;
inline constexpr std::uint32_t kWsaEfault = 10014;
inline constexpr std::uint32_t kWsaEinval = 10022;
inline constexpr std::uint32_t kWsaEmfile = 10024;
inline constexpr std::uint32_t kWsaEwouldblock = 10035;
inline constexpr std::uint32_t kWsaEinprogress = 10036;
inline constexpr std::uint32_t kWsaEalready = 10037;
inline constexpr std::uint32_t kWsaEnotsock = 10038;
inline constexpr std::uint32_t kWsaEdestaddrreq = 10039;
inline constexpr std::uint32_t kWsaEmsgsize = 10040;
inline constexpr std::uint32_t kWsaEprototype = 10041;
inline constexpr std::uint32_t kWsaEnoprotoopt = 10042;
inline constexpr std::uint32_t kWsaEprotonosupport = 10043;
inline constexpr std::uint32_t kWsaEsocktnosupport = 10044;
inline constexpr std::uint32_t kWsaEopnotsupp = 10045;
inline constexpr std::uint32_t kWsaEafnosupport = 10047;
inline constexpr std::uint32_t kWsaEaddrinuse = 10048;
inline constexpr std::uint32_t kWsaEaddrnotavail = 10049;
inline constexpr std::uint32_t kWsaEnetdown = 10050;
inline constexpr std::uint32_t kWsaEnetunreach = 10051;
inline constexpr std::uint32_t kWsaEnetreset = 10052;
inline constexpr std::uint32_t kWsaEconnaborted = 10053;
inline constexpr std::uint32_t kWsaEconnreset = 10054;
inline constexpr std::uint32_t kWsaEnobufs = 10055;
inline constexpr std::uint32_t kWsaEisconn = 10056;
inline constexpr std::uint32_t kWsaEnotconn = 10057;
inline constexpr std::uint32_t kWsaEshutdown = 10058;
inline constexpr std::uint32_t kWsaEtimedout = 10060;
inline constexpr std::uint32_t kWsaEconnrefused = 10061;
inline constexpr std::uint32_t kWsaEhostdown = 10064;
inline constexpr std::uint32_t kWsaEhostunreach = 10065;
inline constexpr std::uint32_t kWsaSysCallFailure = 10107;
inline constexpr std::uint32_t kWsaTypeNotFound = 10109;

// Resolver error numbers.
inline constexpr std::uint32_t kWsaHostNotFound = 11001;
inline constexpr std::uint32_t kWsaTryAgain = 11002;
inline constexpr std::uint32_t kWsaNoRecovery = 11003;
inline constexpr std::uint32_t kWsaNoData = 11004;

// HRESULT values.
inline constexpr std::int32_t kHrOk = 0;
inline constexpr std::int32_t kHrFail = static_cast<std::int32_t>(0x80004005u);
// The HRESULT that wraps a Windows error number (0 stays 0).
constexpr std::int32_t HResultFromWin32(std::uint32_t code) {
    return code == 0 ? 0 : static_cast<std::int32_t>((code & 0xFFFFu) | 0x80070000u);
}

// The calling thread's last error, as the Windows calls of the layer leave it.
// Winsock calls share it, as they do on Windows.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// errno of a file-system call -> the Windows error number. ENOENT gives
// kWinFileNotFound; use WinErrorFromPathErrno where the path is known.
std::uint32_t WinErrorFromErrno(int err);
// Like WinErrorFromErrno, but ENOENT gives kWinPathNotFound when the folder that
// should hold the last component of `path` does not exist (as Windows reports a
// missing parent). Both '/' and '\' separate components.
std::uint32_t WinErrorFromPathErrno(int err, std::string_view path);
// errno of a socket call -> the Winsock error number.
std::uint32_t WsaErrorFromErrno(int err);
// getaddrinfo/getnameinfo result -> the Winsock resolver error number; for
// EAI_SYSTEM `sysErrno` (the errno at the time of the call) is mapped instead.
std::uint32_t WsaErrorFromResolver(int gaiCode, int sysErrno);

// The system's message text for an error number as UTF-8, ending with the line
// break the system puts at its end ("\r\n"); empty when there is no text.
std::string ErrorText(std::uint32_t code);

}  // namespace platform
