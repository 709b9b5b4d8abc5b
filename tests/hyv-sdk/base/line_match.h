#pragma once

#include <cctype>
#include <string>
#include <string_view>

// True when `text` has the shape of `pattern`, where '#' stands for one decimal digit and every
// other character for itself. Enough for the fixed layout of SDK log lines.
inline bool MatchesLine(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// The fields of a debug line on the "HYV" channel, or the whole line when it has another shape.
inline std::string HyvDebugFields(const std::string& line) {
    static constexpr std::string_view kPrefix = "D ##:##:##.###### [HYV] ";
    static constexpr std::string_view kSuffix = " (:0)\n";
    if (line.size() < kPrefix.size() + kSuffix.size()) return line;
    if (!MatchesLine(std::string_view(line).substr(0, kPrefix.size()), kPrefix)) return line;
    if (line.compare(line.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return line;
    return line.substr(kPrefix.size(), line.size() - kPrefix.size() - kSuffix.size());
}
