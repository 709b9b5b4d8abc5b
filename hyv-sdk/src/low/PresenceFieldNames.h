#pragma once

// Readable names for the numbers that address presence data: one per program code, per field group
// and per field of a group. One process-wide object, created and destroyed by its user; the first
// name registered for a key stays.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace hyv {

namespace protocol::presence::v2 {
class PresenceFieldKey;
}

class PresenceFieldNames {
public:
    // The four numbers of a presence field key; a group's key has field 0, and every key made here
    // has unique id 0.
    struct Key {
        uint32_t title_id = 0;
        uint32_t group = 0;
        uint32_t field = 0;
        uint64_t unique_id = 0;

        Key() = default;
        Key(uint32_t title, uint32_t g, uint32_t f, uint64_t unique = 0)
            : title_id(title), group(g), field(f), unique_id(unique) {}
        explicit Key(const protocol::presence::v2::PresenceFieldKey& key);
        bool operator==(const Key&) const = default;
    };

    // Each field's 64-bit FNV-1a (its bytes least significant first) folded into the seed in the
    // order title, group, field, unique id.
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };

    using ProgramMap = std::unordered_map<uint32_t, std::string>;
    using KeyMap = std::unordered_map<Key, std::string, KeyHash>;

    // The process-wide object. Create makes it empty (keeping one that exists); Destroy frees it.
    static void Create();
    static void Destroy();
    // The object, or null while none exists.
    static PresenceFieldNames* Get();

    // Each add works on the process-wide object and does nothing while none exists. Group and
    // field names are kept under the service's client platform code "QN".
    static void AddProgramName(uint32_t program, const char* name);
    static void AddGroupName(uint32_t group, const char* name);
    static void AddFieldName(uint32_t group, uint32_t field, const char* name);

    const ProgramMap& ProgramNames() const { return programNames_; }
    const KeyMap& GroupNames() const { return groupNames_; }
    const KeyMap& FieldNames() const { return fieldNames_; }

private:
    ProgramMap programNames_;
    KeyMap groupNames_;
    KeyMap fieldNames_;
};

// Registers the names of every program the service knows and of its two field groups ("account"
// and "game_account") with their fields: programs first, then group 1 and its fields, then group 2.
void RegisterPresenceFieldNames();

}  // namespace hyv
