/*
 * Translates errno values and resolver results into Windows error numbers, and such numbers into
 * message text, and keeps a last-error number for each thread. File calls go through
 * WinErrorFromErrno, or through WinErrorFromPathErrno when the path is known; socket calls go
 * through WsaErrorFromErrno and name lookups through WsaErrorFromResolver. These converters only
 * return a number and leave the last-error value alone, so a caller who wants it kept passes it to
 * SetLastError. ErrorText works from one table and gives an empty string for numbers that are not
 * in it.
 */
#include "platform/errors.h"

#include <netdb.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {
namespace {

// Starts at 0 in each thread, and a failure in one thread is not seen in another. Conversions do
// not reset it on success, so read it only after a call that reported failure.
thread_local std::uint32_t lastError = 0;

// Texts are string literals without a line end; ErrorText adds that.
struct TextEntry {
    std::uint32_t code;
    const char* text;
};

// The system's messages for the numbers the layer produces (US English).
constexpr TextEntry kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {19, "The media is write protected."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {1004, "Invalid flags."},
    {1015, "The registry is corrupted."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1168, "Element not found."},
    {1460, "This operation returned because the timeout period expired."},
    {1921, "The name of the file cannot be resolved by the system."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014,
     "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040,
     "A message sent on a datagram socket was larger than the internal message buffer or some other network "
     "limit, "
     "or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041,
     "A protocol was specified in the socket function call that does not support the semantics of the socket "
     "type requested."},
    {10042,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043,
     "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052,
     "The connection has been broken due to keep-alive activity detecting a failure while the operation was "
     "in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
     "because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending "
     "on a datagram socket using a sendto call) no address was supplied."},
    {10058,
     "A request to send or receive data was disallowed because the socket had already been shut down in that "
     "direction with a previous shutdown call."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a period of "
     "time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10107, "A system call that should never fail has failed."},
    {10109, "The specified class was not found."},
    {11001, "No such host is known."},
    {11002,
     "This is usually a temporary error during hostname resolution and means that the local server did not "
     "receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    // HRESULT values of the runtime, the certificate services and the
    // security package.
    {0x80004001u, "Not implemented"},
    {0x80004003u, "Invalid pointer"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80090300u, "Not enough memory is available to complete this request"},
    {0x80090301u, "The handle specified is invalid"},
    {0x80090302u, "The function requested is not supported"},
    {0x80090304u, "The Local Security Authority cannot be contacted"},
    {0x80090305u, "The requested security package does not exist"},
    {0x80090308u, "The token supplied to the function is invalid"},
    {0x8009030Du, "The credentials supplied to the package were not recognized"},
    {0x8009030Eu, "No credentials are available in the security package"},
    {0x80090317u, "The context has expired and can no longer be used."},
    {0x80090318u, "The supplied message is incomplete. The signature was not verified."},
    {0x80090321u, "The buffers supplied to a function was too small."},
    {0x80090322u, "The target principal name is incorrect."},
    {0x80090325u, "The certificate chain was issued by an authority that is not trusted."},
    {0x80090326u, "The message received was unexpected or badly formatted."},
    {0x80090327u, "An unknown error occurred while processing the certificate."},
    {0x80090328u, "The received certificate has expired."},
    {0x80090330u, "The specified data could not be decrypted."},
    {0x80090331u,
     "The client and server cannot communicate, because they do not possess a common algorithm."},
    {0x80092002u, "An error occurred during encode or decode operation."},
    {0x80092004u, "Cannot find object or property."},
    {0x80092007u, "The specified certificate is self signed."},
    {0x800B0101u,
     "A required certificate is not within its validity period when verifying against the current "
     "system clock or the timestamp in the signed file."},
    {0x800B0109u,
     "A certificate chain processed, but terminated in a root certificate which is not trusted by the "
     "trust provider."},
    {0x800B010Au, "A certificate chain could not be built to a trusted root authority."},
    {0x800B010Fu, "The certificate's CN name does not match the passed value."},
    {0x800B0110u, "The certificate is not valid for the requested usage."},
    {0x800B0113u, "The certificate has invalid policy."},
};

// True when the folder that holds the last component of `path` exists.
bool ParentFolderExists(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    // Trailing separators are gone by now, so "a/b/" is cut at the slash after "a" and the parent
    // is "a". A path of slashes alone has become empty, finds no separator and counts as having a
    // parent.
    const std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) return true;  // relative to the current folder
    // For "/x" the cut is at 0 and the slash itself is kept. Without that the parent would be an
    // empty string, for which stat fails.
    std::string parent(path.substr(0, cut == 0 ? 1 : cut));
    // stat knows only the forward slash, so a parent written with backslashes would be taken for
    // one long file name.
    for (char& c : parent)
        if (c == '\\') c = '/';
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as a folder. A parent that is a
    // plain file, or that cannot be examined, counts as missing.
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::uint32_t GetLastError() { return lastError; }

void SetLastError(std::uint32_t code) { lastError = code; }

// Pass an errno saved right after the failing call, since later calls may change it. EINTR and
// EAGAIN are not listed and end in the default case, so retry or handle them before converting.
std::uint32_t WinErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return kWinSuccess;
        // ENOENT does not tell a missing file from a missing folder; WinErrorFromPathErrno does
        // when the path is at hand.
        case ENOENT:
            return kWinFileNotFound;
        // A file stands where the path needs a folder, so the path is at fault and not its last
        // component.
        case ENOTDIR:
            return kWinPathNotFound;
        case EACCES:
        case EPERM:
        // Windows also answers "access denied" when a folder is opened like a file.
        case EISDIR:
            return kWinAccessDenied;
        case EEXIST:
            return kWinAlreadyExists;
        case EINVAL:
            return kWinInvalidParameter;
        case ENAMETOOLONG:
            return kWinFilenameExcedRange;
        case ENOSPC:
        // A used-up quota is reported like a full disk: in both cases there is no room for the
        // write.
        case EDQUOT:
            return kWinDiskFull;
        // Fits calls such as getcwd, where ERANGE asks for a larger buffer. Number parsing also
        // sets ERANGE, for overflow, so its errno does not belong here.
        case ERANGE:
            return kWinInsufficientBuffer;
        case ENOMEM:
            return kWinNotEnoughMemory;
        case EROFS:
            return kWinWriteProtect;
        case ENOTEMPTY:
            return kWinDirNotEmpty;
        case EBUSY:
        // ETXTBSY comes from writing to a program file that is being executed.
        case ETXTBSY:
            return kWinBusy;
        case EMFILE:
        // EMFILE is the limit of the process and ENFILE that of the whole system; the result no
        // longer tells them apart.
        case ENFILE:
            return kWinTooManyOpenFiles;
        case EBADF:
            return kWinInvalidHandle;
        // Too many symbolic links on the way, or a link met by an open with O_NOFOLLOW.
        case ELOOP:
            return kWinCantResolveFilename;
        case EIO:
            return kWinIoDevice;
        case EPIPE:
            return kWinBrokenPipe;
        // On Linux EOPNOTSUPP has the same value, so a label for it here would be a duplicate case
        // and would not compile.
        case ENOTSUP:
            return kWinNotSupported;
        case ETIMEDOUT:
            return kWinTimeout;
        // An unlisted errno still comes out as an error, though without its cause.
        default:
            return kWinInvalidFunction;
    }
}

// With "a/b.txt" missing, the result is kWinFileNotFound if folder "a" exists and kWinPathNotFound
// if it does not. The folder is looked up now, after the failure, so a relative path needs the
// same current folder as the failed call. The lookup may change errno, but err is already a copy.
std::uint32_t WinErrorFromPathErrno(int err, std::string_view path) {
    if (err == ENOENT && !ParentFolderExists(path)) return kWinPathNotFound;
    return WinErrorFromErrno(err);
}

// The same errno gets another number here than in WinErrorFromErrno: EINVAL gives kWsaEinval
// instead of kWinInvalidParameter. Choose the converter by the kind of call that failed, because
// callers compare against one family of numbers. Only 0 gives kWinSuccess in both.
std::uint32_t WsaErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return kWinSuccess;
        case EINTR:
            return kWsaEintr;
        case EBADF:
            return kWsaEbadf;
        case EACCES:
        case EPERM:
            return kWsaEacces;
        case EFAULT:
            return kWsaEfault;
        case EINVAL:
            return kWsaEinval;
        case EMFILE:
        case ENFILE:
            return kWsaEmfile;
        // EAGAIN needs no label of its own; on Linux one would be a duplicate case.
        case EWOULDBLOCK:
            return kWsaEwouldblock;  // EAGAIN is the same value on Linux
        // On POSIX a non-blocking connect that has started reports this, where Windows sockets
        // report "would block". Code waiting for such a connect has to expect kWsaEinprogress from
        // this function.
        case EINPROGRESS:
            return kWsaEinprogress;
        case EALREADY:
            return kWsaEalready;
        case ENOTSOCK:
            return kWsaEnotsock;
        case EDESTADDRREQ:
            return kWsaEdestaddrreq;
        case EMSGSIZE:
            return kWsaEmsgsize;
        case EPROTOTYPE:
            return kWsaEprototype;
        case ENOPROTOOPT:
            return kWsaEnoprotoopt;
        case EPROTONOSUPPORT:
            return kWsaEprotonosupport;
        case ESOCKTNOSUPPORT:
            return kWsaEsocktnosupport;
        // Equal to ENOTSUP on Linux, so the one value gives kWsaEopnotsupp here and
        // kWinNotSupported in WinErrorFromErrno.
        case EOPNOTSUPP:
            return kWsaEopnotsupp;
        case EAFNOSUPPORT:
            return kWsaEafnosupport;
        case EADDRINUSE:
            return kWsaEaddrinuse;
        case EADDRNOTAVAIL:
            return kWsaEaddrnotavail;
        case ENETDOWN:
            return kWsaEnetdown;
        case ENETUNREACH:
            return kWsaEnetunreach;
        case ENETRESET:
            return kWsaEnetreset;
        case ECONNABORTED:
            return kWsaEconnaborted;
        case ECONNRESET:
        // Sending to a peer that has gone away gives EPIPE. Windows sockets have no number for a
        // broken pipe, so it joins the reset connection; WinErrorFromErrno keeps it apart as
        // kWinBrokenPipe.
        case EPIPE:
            return kWsaEconnreset;
        case ENOBUFS:
        // Both mean that the kernel had no memory for the operation.
        case ENOMEM:
            return kWsaEnobufs;
        case EISCONN:
            return kWsaEisconn;
        case ENOTCONN:
            return kWsaEnotconn;
        case ESHUTDOWN:
            return kWsaEshutdown;
        case ETIMEDOUT:
            return kWsaEtimedout;
        case ECONNREFUSED:
            return kWsaEconnrefused;
        case EHOSTDOWN:
            return kWsaEhostdown;
        case EHOSTUNREACH:
            return kWsaEhostunreach;
        // Values that are not listed as socket errors, such as ENOENT or EIO, end here.
        default:
            return kWsaSysCallFailure;
    }
}

// gaiCode is the return value of getaddrinfo, not an errno. sysErrno is read only for EAI_SYSTEM,
// but has to be saved right after the lookup to be of use then.
std::uint32_t WsaErrorFromResolver(int gaiCode, int sysErrno) {
    switch (gaiCode) {
        case 0:
            return kWinSuccess;
        case EAI_NONAME:
            return kWsaHostNotFound;
        // A temporary failure: the same lookup may succeed later, unlike after kWsaHostNotFound or
        // kWsaNoRecovery.
        case EAI_AGAIN:
            return kWsaTryAgain;
        case EAI_FAIL:
            return kWsaNoRecovery;
#ifdef EAI_NODATA
        // The name exists but has no address. Not every C library declares this code, hence the
        // guard.
        case EAI_NODATA:
            return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
        // The host has no address in the requested family, for example when IPv6 is asked of a
        // name with IPv4 only. For the caller that equals "no data".
        case EAI_ADDRFAMILY:
            return kWsaNoData;
#endif
        case EAI_FAMILY:
            return kWsaEafnosupport;
        case EAI_SOCKTYPE:
            return kWsaEsocktnosupport;
        // The service name is not known for the requested socket type; the host name is not at
        // fault.
        case EAI_SERVICE:
            return kWsaTypeNotFound;
        // Differs from ENOMEM in WsaErrorFromErrno, which becomes kWsaEnobufs.
        case EAI_MEMORY:
            return kWsaNotEnoughMemory;
        case EAI_BADFLAGS:
            return kWsaEinval;
        // The cause lies in errno: ECONNREFUSED gives kWsaEconnrefused. sysErrno must not be 0
        // here, as that is converted to kWinSuccess.
        case EAI_SYSTEM:
            return WsaErrorFromErrno(sysErrno);
        // Unknown codes are reported as permanent, so that callers do not repeat the lookup in
        // vain.
        default:
            return kWsaNoRecovery;
    }
}

// For 0x80070005 the upper half matches, the code becomes 5 and the result is "Access is denied."
// with a line end. 0x80070000 is left as it is, because its lower half is 0 and would read as
// success; it has no entry and gives an empty string.
std::string ErrorText(std::uint32_t code) {
    // An HRESULT that wraps a Windows error number has that number's text.
    if ((code & 0xFFFF0000u) == 0x80070000u && code != 0x80070000u) code &= 0xFFFFu;
    // The table is not sorted (126 follows 11004), so it is searched from the top. The first match
    // wins, and a second entry for the same number would not be reached.
    for (const TextEntry& e : kTexts) {
        if (e.code == code) {
            std::string text(e.text);
            // Windows ends its system messages this way; a caller who puts the text inside a
            // sentence has to trim it.
            text += "\r\n";
            return text;
        }
    }
    // Texts that were found are not empty, so an empty result tells the caller to show the bare
    // number or words of its own.
    return std::string();
}

}  // namespace platform
