/*
 * Pins the numbers and texts by which errors of this system are reported as Windows ones. An errno
 * goes through the file table or the socket table, depending on the kind of call that failed, and
 * a resolver code has its own mapping; the resulting number then leads to a message text or an
 * HRESULT. One test shows that the last error is kept per thread. The text test sweeps the errno
 * range, so a new mapping also needs a text.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Several errnos share a number (EACCES, EPERM and EISDIR all give 5), so the mapping cannot be
// turned round. ENOENT gives 2 here because no path is known; the path form below can also answer
// 3.
TEST(Errors, FileErrnoMapsToWindowsNumbers) {
    struct Case {
        int err;
        std::uint32_t win;
    } const cases[] = {
        {0, 0},        {ENOENT, 2},   {ENOTDIR, 3},        {EACCES, 5},   {EPERM, 5},    {EISDIR, 5},
        {EEXIST, 183}, {EINVAL, 87},  {ENAMETOOLONG, 206}, {ENOSPC, 112}, {EDQUOT, 112}, {ERANGE, 122},
        {ENOMEM, 8},   {EROFS, 19},   {ENOTEMPTY, 145},    {EBUSY, 170},  {EMFILE, 4},   {ENFILE, 4},
        {EBADF, 6},    {ELOOP, 1921}, {EIO, 1117},         {EPIPE, 109},  {EXDEV, 1},    {ENOEXEC, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::WinErrorFromErrno(c.err), c.win) << "errno " << c.err;
}

// The system reports ENOENT both for a missing file and for a missing folder on the way to it. The
// path is what tells them apart: if its parent exists the answer is 2, otherwise 3.
TEST(Errors, MissingFileOrMissingFolder) {
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char tmpl[] = "/tmp/kst-errors-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The folder exists, the file does not: "file not found".
    EXPECT_EQ(platform::WinErrorFromPathErrno(ENOENT, dir + "/missing.txt"), platform::kWinFileNotFound);
    // A backslash separates names just as a slash does, so the parent is still the existing
    // folder.
    EXPECT_EQ(platform::WinErrorFromPathErrno(ENOENT, dir + "\\missing.txt"), platform::kWinFileNotFound);
    // The closing slash does not make "missing" the parent; it is still the name being looked for.
    EXPECT_EQ(platform::WinErrorFromPathErrno(ENOENT, dir + "/missing/"), platform::kWinFileNotFound);
    // The folder that should hold it is missing: "path not found".
    EXPECT_EQ(platform::WinErrorFromPathErrno(ENOENT, dir + "/no/file.txt"), platform::kWinPathNotFound);
    EXPECT_EQ(platform::WinErrorFromPathErrno(ENOENT, dir + "\\no\\file.txt"), platform::kWinPathNotFound);
    // Without a separator the parent is the current folder, which exists.
    EXPECT_EQ(platform::WinErrorFromPathErrno(ENOENT, "relative-missing"), platform::kWinFileNotFound);
    // The folder is missing here too, yet EACCES keeps its own number: the parent matters for
    // ENOENT.
    EXPECT_EQ(platform::WinErrorFromPathErrno(EACCES, dir + "/no/file.txt"), platform::kWinAccessDenied);
    ::rmdir(dir.c_str());
}

// The same errno can differ from the file table: EACCES is 10013 here and 5 there, EINVAL 10022
// and 87, EPIPE 10054 and 109. Callers have to pick the table by the kind of call. ENOEXEC is no
// socket error and still gets a number, 10107.
TEST(Errors, SocketErrnoMapsToWinsockNumbers) {
    struct Case {
        int err;
        std::uint32_t wsa;
    } const cases[] = {
        {EWOULDBLOCK, 10035},  {EAGAIN, 10035},       {EINPROGRESS, 10036},   {EALREADY, 10037},
        {ECONNABORTED, 10053}, {ECONNRESET, 10054},   {EPIPE, 10054},         {EISCONN, 10056},
        {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065},  {ENETUNREACH, 10051},
        {ENETDOWN, 10050},     {EACCES, 10013},       {EFAULT, 10014},        {EINTR, 10004},
        {ENOTSOCK, 10038},     {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENOTCONN, 10057},
        {EINVAL, 10022},       {ENOBUFS, 10055},      {EMFILE, 10024},        {ENOEXEC, 10107},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::WsaErrorFromErrno(c.err), c.wsa) << "errno " << c.err;
}

TEST(Errors, ResolverCodesMapToWinsockNumbers) {
    EXPECT_EQ(platform::WsaErrorFromResolver(0, 0), 0u);
    EXPECT_EQ(platform::WsaErrorFromResolver(EAI_NONAME, 0), 11001u);
    EXPECT_EQ(platform::WsaErrorFromResolver(EAI_AGAIN, 0), 11002u);
    EXPECT_EQ(platform::WsaErrorFromResolver(EAI_FAIL, 0), 11003u);
    EXPECT_EQ(platform::WsaErrorFromResolver(EAI_NODATA, 0), 11004u);
    EXPECT_EQ(platform::WsaErrorFromResolver(EAI_FAMILY, 0), 10047u);
    EXPECT_EQ(platform::WsaErrorFromResolver(EAI_MEMORY, 0), 8u);
    // EAI_SYSTEM means that the reason is in errno, so the second argument decides and gives
    // 10061, as in the socket table.
    EXPECT_EQ(platform::WsaErrorFromResolver(EAI_SYSTEM, ECONNREFUSED), 10061u);
    // What the resolver really says about a name that cannot exist.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Numeric addresses only: the name is refused without a lookup, so the outcome does not depend
    // on the network.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo("not-a-number.invalid", nullptr, &hints, &result);
    ASSERT_NE(rc, 0);
    EXPECT_EQ(platform::WsaErrorFromResolver(rc, errno), platform::kWsaHostNotFound);
}

TEST(Errors, LastErrorBelongsToTheThread) {
    platform::SetLastError(183);
    // Starts at 1, so the 0 expected below must have been read by the new thread.
    std::uint32_t seenByOther = 1;
    std::thread other([&] {
        seenByOther = platform::GetLastError();
        platform::SetLastError(5);
    });
    // Joining first makes the other thread's write to seenByOther complete and visible here.
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(platform::GetLastError(), 183u);
    // Leaves this thread without an error for the tests that run after it.
    platform::SetLastError(0);
}

TEST(Errors, SystemTextsEndWithALineBreak) {
    EXPECT_EQ(platform::ErrorText(2), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(platform::ErrorText(3), "The system cannot find the path specified.\r\n");
    EXPECT_EQ(platform::ErrorText(5), "Access is denied.\r\n");
    EXPECT_EQ(platform::ErrorText(87), "The parameter is incorrect.\r\n");
    EXPECT_EQ(platform::ErrorText(183), "Cannot create a file when that file already exists.\r\n");
    EXPECT_EQ(platform::ErrorText(10061),
              "No connection could be made because the target machine actively refused it.\r\n");
    EXPECT_EQ(platform::ErrorText(11001), "No such host is known.\r\n");
    // An unknown number gives an empty text, which is what the sweep below looks for.
    EXPECT_EQ(platform::ErrorText(0xDEADu), "");
    // An HRESULT that wraps a Windows error gives the text of that error: the low 16 bits, 0x57,
    // are 87. The next one is of another facility and has a text of its own.
    EXPECT_EQ(platform::ErrorText(0x80070057u), "The parameter is incorrect.\r\n");
    EXPECT_EQ(platform::ErrorText(0x80092004u), "Cannot find object or property.\r\n");
    // Every number the mappings produce has a text.
    for (int err = 0; err < 140; ++err) {
        // The sweep includes errno 0, which maps to 0, so "no error" needs a text too.
        EXPECT_FALSE(platform::ErrorText(platform::WinErrorFromErrno(err)).empty()) << err;
        EXPECT_FALSE(platform::ErrorText(platform::WsaErrorFromErrno(err)).empty()) << err;
    }
}

// Zero stays zero; another code is placed under 0x80070000, so 5 becomes 0x80070005. The casts are
// there because an HRESULT is signed and failures are negative.
TEST(Errors, HResults) {
    EXPECT_EQ(platform::HResultFromWin32(0), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(platform::HResultFromWin32(5)), 0x80070005u);
    EXPECT_EQ(static_cast<std::uint32_t>(platform::kHrFail), 0x80004005u);
}

}  // namespace
