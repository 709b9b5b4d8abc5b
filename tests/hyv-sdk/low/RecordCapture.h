#pragma once

// Collects the SDK records made while it lives: a registered logger with a sink that keeps each
// record's channel, level and message.

#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"

namespace hyv::testing {

class RecordCapture : public hyv::log::Sink {
public:
    explicit RecordCapture(int32_t level = 1) {
        id_ = hyv::log::RegisterLogger(level);
        hyv::log::AddSink(id_, this);
    }
    ~RecordCapture() override {
        hyv::log::RemoveSinks(id_);
        hyv::log::FreeRegistryIfEmpty();
    }
    void Write(const hyv::log::Record& record) override { records.push_back(record); }

    // The messages that contain `part`.
    std::vector<std::string> Matching(std::string_view part) const {
        std::vector<std::string> found;
        for (const auto& record : records) {
            if (record.message.find(part) != std::string::npos) found.push_back(record.message);
        }
        return found;
    }
    size_t Count(std::string_view part) const { return Matching(part).size(); }

    std::vector<hyv::log::Record> records;

private:
    uint32_t id_ = 0;
};

}  // namespace hyv::testing
