/*
 * Keeps one process-wide object of name tables and fills it with built-in names for programs,
 * presence groups and fields. Create has to come first, because the adds that
 * RegisterPresenceFieldNames makes go through Get and do nothing while it gives null. Group and
 * field names are filed under a four-number key whose hash is computed here. Readers then search
 * the maps of the object that Get returns.
 */
#include "low/PresenceFieldNames.h"

#include <memory>

#include "base/Text.h"
#include "hyv/low/pb/client/api/client/v2/presence_types.pb.h"

namespace hyv {
namespace {

// The title id in each group and field key made below, so a lookup has to use the same code to
// find a name.
constexpr uint32_t kClientPlatform = StringToFourCC("QN");

std::unique_ptr<PresenceFieldNames>& Instance() {
    static std::unique_ptr<PresenceFieldNames> instance;
    return instance;
}

// Shifting takes the lowest byte first whatever the machine's byte order: 0x0102 over 4 bytes
// feeds 02, 01, 00, 00. `bytes` must not exceed 8, or the shift would pass the width of the value.
uint64_t Fnv1a64(uint64_t value, int bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (int i = 0; i < bytes; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= 1099511628211ull;
    }
    return hash;
}

// The old seed is shifted into the new one, so order counts: group 1, field 2 and group 2, field 1
// mix differently.
void Combine(uint64_t& seed, uint64_t h) { seed ^= h + 0x9e3779b9ull + (seed << 6) + (seed >> 2); }

struct NamedNumber {
    uint32_t number;
    const char* name;
};

constexpr NamedNumber kAccountFields[] = {
    {1, "full_name"},
    {2, "custom_message"},
    {3, "game_accounts"},
    {4, "quenlar_tag"},
    {5, "custom_message_time"},
    {6, "last_online"},
    {7, "away"},
    {8, "away_time"},
    {11, "dnd"},
    {12, "appear_offline"},
    {13, "avatar_id"},
    {20, "online_game_accounts"},
    {21, "selected_game_account"},
    {22, "selected_status"},
    {23, "selected_status_time"},
    {25, "selected_rich_presence_string"},
    {26, "external_identities"},
};

// Numbers have meaning only within their group: 4 is "last_online" here but "quenlar_tag" for an
// account, which is why the key holds the group too.
constexpr NamedNumber kGameAccountFields[] = {
    {1, "online"},
    {2, "busy"},
    {3, "program"},
    {4, "last_online"},
    {5, "quenlar_tag"},
    {6, "game_account_name"},
    {7, "account_id"},
    {8, "rich_presence"},
    {9, "rich_presence_time"},
    {10, "afk"},
    {11, "afk_time"},
    {12, "appear_offline"},
    {13, "connected_region"},
    {14, "platform_icon"},
    {15, "platform_id"},
    {16, "game_connection_type"},
    {17, "game_account_region"},
    {20, "qnrt_account_id"},
    {21, "title_id"},
    {22, "rich_presence_string"},
    {23, "auth_platform_id"},
    {1000, "client_rich_presence"},
};

constexpr const char* kPrograms[][2] = {
    {"QN", "qnrt"},   {"Oqa", "oqa"},   {"QiR", "qir"},   {"K7", "k7"},     {"M4", "m4"},
    {"KOLM", "kolm"}, {"Vyx", "vyx"},   {"Tarn", "tarn"}, {"PYM2", "pym2"}, {"ZETH", "zeth"},
    {"VESK", "vesk"}, {"RULd", "ruld"}, {"K6", "k6"},
};

}  // namespace

// The message's unique id is copied and takes part in equality. A key with a nonzero one matches
// no name registered here, since the adds leave it 0.
PresenceFieldNames::Key::Key(const protocol::presence::v2::PresenceFieldKey& key)
    : title_id(key.title_id()), group(key.group()), field(key.field()), unique_id(key.unique_id()) {}

// Covers the same four members as operator==. A member added to Key belongs in both, or entries
// that differ only in it are treated as equal.
size_t PresenceFieldNames::KeyHash::operator()(const Key& key) const {
    uint64_t seed = 0;
    Combine(seed, Fnv1a64(key.title_id, 4));
    Combine(seed, Fnv1a64(key.group, 4));
    Combine(seed, Fnv1a64(key.field, 4));
    Combine(seed, Fnv1a64(key.unique_id, 8));
    return static_cast<size_t>(seed);
}

void PresenceFieldNames::Create() {
    if (!Instance()) Instance() = std::make_unique<PresenceFieldNames>();
}

// Pointers from Get and references to its maps dangle after this. A later Create starts empty, so
// the names need registering again.
void PresenceFieldNames::Destroy() { Instance().reset(); }

PresenceFieldNames* PresenceFieldNames::Get() { return Instance().get(); }

// emplace leaves an existing entry as it is, so the first name registered for a key stays.
void PresenceFieldNames::AddProgramName(uint32_t program, const char* name) {
    // A null name is stored as an empty string, because a std::string must not be built from a
    // null pointer.
    if (PresenceFieldNames* names = Get()) names->programNames_.emplace(program, name ? name : "");
}

void PresenceFieldNames::AddGroupName(uint32_t group, const char* name) {
    if (PresenceFieldNames* names = Get())
        names->groupNames_.emplace(Key(kClientPlatform, group, 0), name ? name : "");
}

void PresenceFieldNames::AddFieldName(uint32_t group, uint32_t field, const char* name) {
    if (PresenceFieldNames* names = Get())
        names->fieldNames_.emplace(Key(kClientPlatform, group, field), name ? name : "");
}

void RegisterPresenceFieldNames() {
    for (const auto& program : kPrograms)
        PresenceFieldNames::AddProgramName(StringToFourCC(program[0]), program[1]);
    PresenceFieldNames::AddGroupName(1, "account");
    // The entry {7, "away"}, for example, ends up under the key (QN, 1, 7, 0).
    for (const NamedNumber& f : kAccountFields) PresenceFieldNames::AddFieldName(1, f.number, f.name);
    PresenceFieldNames::AddGroupName(2, "game_account");
    for (const NamedNumber& f : kGameAccountFields) PresenceFieldNames::AddFieldName(2, f.number, f.name);
}

}  // namespace hyv
