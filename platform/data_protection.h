// Protecting and unprotecting a user's secrets with optional additional entropy, as the Windows
// data-protection calls do: a blob protected by one user, with one entropy, can be unprotected only
// by that user with that same entropy, and any change to it is detected.
//
// On this system the blob is sealed with AES-256-GCM (OpenSSL) under a per-user key of 32 random
// bytes kept in
//   $XDG_CONFIG_HOME/hyv/protect/user.key   (else $HOME/.config/hyv/protect/user.key),
// beside the registry store: folder 0700, file 0600, opened without following a link and refused
// when it is not the user's own, when group or others have any access to the file or may write
// the folder, or when it is not exactly 32 bytes. Only ProtectData makes the key (on first use);
// UnprotectData never does. The associated data binds the user id and the entropy, so another
// user's blob, another entropy, a truncated or altered blob all fail.
//
// Blob: "HDP1", a 12-byte random nonce, the ciphertext (as long as the plaintext), a 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Protects `plain` for the current user. An empty `entropy` means none. True with the blob in
// *blob; false with the last error set (kWinAccessDenied for a refused key file or folder,
// kWinInvalidParameter for a null output, another Windows error number when the key cannot be
// made or read).
bool ProtectData(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> entropy,
                 std::vector<std::uint8_t>* blob);

// Unprotects a blob made by ProtectData. True with the plaintext in *plain (the caller wipes it
// with WipeBytes when done); false with the last error set and *plain emptied: kWinInvalidData
// for a blob that is too short, altered, made by another user or key, or with another entropy;
// kWinFileNotFound when the user has no key; kWinAccessDenied for a refused key file or folder.
bool UnprotectData(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy,
                   std::vector<std::uint8_t>* plain);

// Overwrites memory that held a secret in a way the compiler does not remove.
void WipeBytes(void* data, std::size_t size);

// The key file's path; empty when no home folder can be found.
std::string DataProtectionKeyPath();

// Test seam: while a hook is installed, both calls ask it first; an answer makes the call fail
// with that last error without touching the key (0 lets the call go ahead as if unasked).
// Install and remove it while no other thread uses the module.
enum class DataProtectionCall { Protect, Unprotect };
using DataProtectionHook = std::function<std::optional<std::uint32_t>(DataProtectionCall call)>;
namespace testing {
void SetDataProtectionHookForTesting(const DataProtectionHook* hook);
}  // namespace testing

}  // namespace platform
