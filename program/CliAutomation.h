// The windowless run: reads one source (a folder, several folders, a CSV/TSV export or an
// MFT dump), filters it, and writes the CSV/TSV export, the file-types CSV and the treemap
// PNG that the command-line keys ask for. Prints nothing on success and one line per
// failure on standard error. Main thread, with a QApplication and no event loop turning.
#pragma once

#include <QString>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/analysis/RegexMatcher.h"

namespace svl {
class Filter;
struct CliOptions;
}  // namespace svl

namespace cliautomation {

// 0 when the source was read and every requested output was written, else 1.
int run(const svl::CliOptions& options);

// The fewest descriptors a windowless run works with: the supervisor's pipes, the child's own
// (its relayed output, its report, the event loop's wake-up), the roots' examination and the
// walk with one worker and one folder held open, the drive figures asked beside it, and the
// outputs. A further root that finds no descriptor free waits for the others' to close.
constexpr long kRunDescriptors = 10;

// Before anything else of a windowless run: when the open-file limit leaves fewer descriptors
// than the run needs (kRunDescriptors, and one more for each descriptor inherited beyond
// standard input, output and error), says so in one line and returns 1; else -1.
int refuseTooFewDescriptors();

// "the open-file limit (ulimit -n) of N is too low".
std::string descriptorLimitText();

// "Hollowmere: ", the message and a line feed on standard error, flushed.
void printError(const std::string& message);

// The decoded filter, or null for an empty text or one that decodes to no terms.
std::unique_ptr<svl::Filter> makeFilter(std::string_view text, bool fullPath, const svl::RegexFactory& factory);

// The stamped output name; the folder that will hold it is created with its parents
// (a failure shows in the write that follows).
QString prepareOutputPath(const std::string& name, time_t when);

}  // namespace cliautomation
