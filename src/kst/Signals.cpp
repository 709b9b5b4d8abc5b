/*
 * Builds the stop's source text, adding the signal's name only when the platform supplies one.
 */
#include "kst/Signals.h"

namespace kst {

std::string TerminationSourceText(int signalNumber) {
    std::string text = "termination signal";
    if (const char* name = platform::TerminationSignalName(signalNumber)) {
        text += ' ';
        text += name;
    }
    return text;
}

}  // namespace kst
