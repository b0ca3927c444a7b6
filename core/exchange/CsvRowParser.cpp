/*
 * Reads a CSV listing held in memory in steps. findCsvHeader searches the first lines for a header
 * and maps column names to CsvColumn codes and positions. findFirstCsvRow takes totals and the
 * path style from the first row that carries a size. estimateCsvRows and csvChunkBounds size the
 * data and split it at line feeds, and CsvChunkParser turns each chunk into rows. A row's name is
 * copied into the tree's name storage. Its path stays an offset into the file, or into the chunk's
 * own text when it was unescaped or converted. Times go through per-parser and shared hour caches,
 * so mktime runs once per calendar hour.
 */
#include "core/exchange/CsvRowParser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "core/tree/Attributes.h"
#include "core/tree/ScanTree.h"

namespace svl {

namespace {

constexpr uint64_t kChunkBytes = 4194304;
constexpr uint64_t kExactCountLimit = 786432;
constexpr uint64_t kSampleBytes = 262144;
// Only this many lines from the top are searched for a header.
constexpr size_t kHeaderLines = 5;

// Returns the line feed that ends the line at p, or end for a last line without one.
const char* lineEndOf(const char* p, const char* end) {
    const void* lf = std::memchr(p, '\n', size_t(end - p));
    return lf ? static_cast<const char*>(lf) : end;
}

// The line's content without a carriage return before its line feed.
const char* contentEnd(const char* line, const char* lineEnd, const char* end) {
    // A carriage return is dropped only before a real line feed; on a last line with no line feed,
    // a trailing CR stays in the content.
    if (lineEnd < end && lineEnd > line && lineEnd[-1] == '\r')
        return lineEnd - 1;
    return lineEnd;
}

// One field of a line. begin and end exclude the surrounding quotes, and a doubled field's text is
// still escaped.
struct Field {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool quoted = false;
    bool doubled = false;    // holds doubled quotes that need unescaping
    bool unclosed = false;   // a quote without its closing quote on this line
    bool separated = false;  // a separator followed the field
};

// Splits one line into fields; quoted fields end at their closing quote and anything up to
// the next separator is dropped. Reads only inside [p, end).
class FieldCursor {
public:
    FieldCursor(const char* p, const char* end, char separator) : m_p(p), m_end(end), m_separator(separator) {}

    // Returns false once the line is used up. A line ending with the separator yields a last empty
    // field, and an empty line yields one empty field. With ';', the line a;"b"x;c gives a, b (x
    // is dropped) and c.
    bool next(Field& f) {
        if (m_done)
            return false;
        f = Field();
        if (m_p < m_end && *m_p == '"') {
            f.quoted = true;
            const char* q = m_p + 1;
            const char* close = nullptr;
            while (q < m_end) {
                const char* c = static_cast<const char*>(std::memchr(q, '"', size_t(m_end - q)));
                if (!c)
                    break;
                // A pair of quotes is an escaped quote, not the close; the search goes on after
                // the pair.
                if (c + 1 < m_end && c[1] == '"') {
                    f.doubled = true;
                    q = c + 2;
                    continue;
                }
                close = c;
                break;
            }
            f.begin = m_p + 1;
            // Without a closing quote the field runs to the line end, and no later field is read.
            if (!close) {
                f.end = m_end;
                f.unclosed = true;
                m_done = true;
                return true;
            }
            f.end = close;
            m_p = close + 1;
        } else {
            f.begin = m_p;
        }
        // After a closing quote the search starts past it, so text between the quote and the
        // separator is skipped.
        const char* sep = static_cast<const char*>(std::memchr(m_p, m_separator, size_t(m_end - m_p)));
        if (!f.quoted)
            f.end = sep ? sep : m_end;
        if (sep) {
            f.separated = true;
            m_p = sep + 1;
        } else {
            m_p = m_end;
            m_done = true;
        }
        return true;
    }

private:
    const char* m_p;
    const char* m_end;
    char m_separator;
    bool m_done = false;
};

// Collapses each pair of quotes to one: a""b becomes a"b.
void unescape(const Field& f, std::string& out) {
    out.clear();
    for (const char* p = f.begin; p < f.end; ++p) {
        out += *p;
        if (*p == '"' && p + 1 < f.end && p[1] == '"')
            ++p;
    }
}

// Accepts only a non-empty run of ASCII digits that fits in 64 bits. A character below '0' wraps d
// past 9 through the unsigned subtraction, so it is rejected too. "12a" and "" give false and
// leave value untouched.
bool wholeDecimal(const char* p, const char* end, uint64_t& value) {
    if (p == end)
        return false;
    uint64_t v = 0;
    for (; p < end; ++p) {
        const unsigned d = unsigned(static_cast<unsigned char>(*p)) - '0';
        if (d > 9 || __builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v))
            return false;
    }
    value = v;
    return true;
}

// Reads digits up to the first non-digit: "512 KB" gives 512. An empty or non-numeric field gives
// 0, as does a run that overflows 64 bits.
uint64_t leadingDigits(const char* p, const char* end) {
    uint64_t v = 0;
    for (; p < end; ++p) {
        const unsigned d = unsigned(static_cast<unsigned char>(*p)) - '0';
        if (d > 9)
            break;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v))
            return 0;
    }
    return v;
}

// A number with leading white space, an optional sign and one to eight digits.
bool smallNumber(const char*& p, const char* end, int64_t& value) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f' || *p == '\r' || *p == '\n'))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    int digits = 0;
    int64_t v = 0;
    while (p < end && digits < 8 && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    if (digits == 0)
        return false;
    value = negative ? -v : v;
    return true;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Lowers ASCII letters only; other bytes are copied as they are.
void lower(const char* p, const char* end, std::string& out) {
    out.assign(p, size_t(end - p));
    for (char& c : out)
        c = lowerAscii(c);
}

// Fails only for an unclosed field. A doubled field is unescaped into scratch, so b and e stay
// valid only until scratch is next used; otherwise they point into the line itself.
bool fieldValue(const Field& f, std::string& scratch, const char*& b, const char*& e) {
    if (f.unclosed)
        return false;
    if (f.doubled) {
        unescape(f, scratch);
        b = scratch.data();
        e = b + scratch.size();
    } else {
        b = f.begin;
        e = f.end;
    }
    return true;
}

// Whether "files" and the separator follow each other in [p, end), in any letter case. Looks
// only before each separator, so a long line is read once and never copied.
bool holdsFilesColumn(const char* p, const char* end, char separator) {
    // Scanning starts five bytes in, so sep - n never falls before p. With ';', Path;Files;Size
    // matches at the second ';'. A header whose last field is Files, with no separator after it,
    // does not match.
    static constexpr char kFiles[] = "files";
    constexpr size_t n = sizeof kFiles - 1;
    for (const char* at = p + std::min<size_t>(n, size_t(end - p)); at < end;) {
        const char* sep = static_cast<const char*>(std::memchr(at, separator, size_t(end - at)));
        if (!sep)
            return false;
        size_t i = 0;
        while (i < n && lowerAscii(*(sep - n + i)) == kFiles[i])
            ++i;
        if (i == n)
            return true;
        at = sep + 1;
    }
    return false;
}

bool isSeparator(char c, bool backslash) {
    return c == '/' || (backslash && c == '\\');
}

}  // namespace

CsvLayout findCsvHeader(const char* begin, const char* end, char separator) {
    CsvLayout layout;
    // The layout used when no header with a size column is found: path, size, allocated, modified
    // and attributes, in that order.
    layout.columns = {CsvColumn::Ignored, CsvColumn::Size, CsvColumn::Allocated, CsvColumn::Modified,
                      CsvColumn::Attributes};
    const char* line = begin;
    // Lines without a files column are passed over; the first line that has one is taken as the
    // header, even if it names no size.
    for (size_t n = 0; n < kHeaderLines && line < end; ++n) {
        const char* lineEnd = lineEndOf(line, end);
        const char* content = contentEnd(line, lineEnd, end);
        const char* next = lineEnd < end ? lineEnd + 1 : end;
        if (!holdsFilesColumn(line, content, separator)) {
            line = next;
            continue;
        }
        std::vector<CsvColumn> columns;
        bool haveSize = false;
        bool taken[6] = {};
        FieldCursor cursor(line, content, separator);
        Field f;
        std::string name, scratch;
        for (size_t column = 0; cursor.next(f); ++column) {
            const char *b, *e;
            // An unclosed header field is matched by its raw text.
            if (!fieldValue(f, scratch, b, e)) {
                b = f.begin;
                e = f.end;
            }
            // No column name is longer than this; a longer field is not copied.
            constexpr size_t kLongestName = sizeof "drivecapacity" - 1;
            if (size_t(e - b) <= kLongestName)
                lower(b, e, name);
            else
                name.clear();
            // These positions are kept as int; a column past that is not one of them.
            const int at = column <= size_t(INT_MAX) ? int(column) : -1;
            // A later drivecapacity or freespace column replaces an earlier one, while only the
            // first files and folders columns count.
            if (name == "drivecapacity")
                layout.capacityColumn = at;
            else if (name == "freespace")
                layout.freeColumn = at;
            else if (name == "files" && layout.filesColumn < 0)
                layout.filesColumn = at;
            else if (name == "folders" && layout.foldersColumn < 0)
                layout.foldersColumn = at;
            CsvColumn code = CsvColumn::Ignored;
            // Column 0 is the path and never gets a code. A name already taken by an earlier
            // column is ignored, so of two Size columns the first one counts.
            if (column >= 1) {
                if (name == "size")
                    code = CsvColumn::Size;
                else if (name == "allocated")
                    code = CsvColumn::Allocated;
                else if (name == "modified")
                    code = CsvColumn::Modified;
                else if (name == "attributes")
                    code = CsvColumn::Attributes;
                else if (name == "bindmountof")
                    code = CsvColumn::BindSource;
                if (taken[size_t(code)])
                    code = CsvColumn::Ignored;
                taken[size_t(code)] = code != CsvColumn::Ignored;
            }
            if (code == CsvColumn::Size) {
                haveSize = true;
                layout.sizeColumn = column;
            }
            columns.push_back(code);
        }
        // With a size column, the header's own codes are used, with trailing ignored columns cut
        // off so a row parser stops reading early. Without one, the default codes stay and size is
        // read from column 1. Path;Size;Files;Folders gives the codes Ignored and Size, files at 2
        // and folders at 3.
        if (haveSize) {
            while (!columns.empty() && columns.back() == CsvColumn::Ignored)
                columns.pop_back();
            layout.columns = std::move(columns);
        } else {
            layout.sizeColumn = 1;
        }
        // Rows start right after the header line.
        layout.rowStart = size_t(next - begin);
        return layout;
    }
    // No header in the first lines: rows start at the top and no totals columns are known.
    layout.rowStart = 0;
    layout.filesColumn = layout.foldersColumn = layout.capacityColumn = layout.freeColumn = -1;
    return layout;
}

std::optional<CsvFirstRow> findFirstCsvRow(const char* begin, const char* end, char separator,
                                           const CsvLayout& layout) {
    std::string scratch;
    std::vector<Field> fields;
    for (const char* line = begin; line < end;) {
        const char* lineEnd = lineEndOf(line, end);
        const char* content = contentEnd(line, lineEnd, end);
        const char* next = lineEnd < end ? lineEnd + 1 : end;
        fields.clear();
        // Only the columns this step reads are split off; the rest of a long line is never looked at.
        const size_t wanted = 1 + std::max<size_t>({layout.sizeColumn, size_t(std::max(0, layout.filesColumn)),
                                                    size_t(std::max(0, layout.foldersColumn)),
                                                    size_t(std::max(0, layout.capacityColumn)),
                                                    size_t(std::max(0, layout.freeColumn))});
        FieldCursor cursor(line, content, separator);
        Field f;
        while (fields.size() < wanted && cursor.next(f))
            fields.push_back(f);
        uint64_t size;
        const char *b, *e;
        // A line counts only when its path is non-empty and closed and its size field is a whole
        // decimal; other lines, such as a second header, are skipped.
        if (fields.size() > layout.sizeColumn && fields[0].end > fields[0].begin && !fields[0].unclosed &&
            fieldValue(fields[layout.sizeColumn], scratch, b, e) && wholeDecimal(b, e, size)) {
            CsvFirstRow row;
            fieldValue(fields[0], scratch, b, e);
            // A path beginning with "/" is a Linux path even when a name holds a backslash.
            row.backslash = e > b && *b != '/' && std::memchr(b, '\\', size_t(e - b)) != nullptr;
            // Fails for an absent column or a value that is not a whole decimal; declared counts
            // then fall back to 0.
            auto number = [&](int column, uint64_t& out) {
                if (column < 0 || size_t(column) >= fields.size())
                    return false;
                return fieldValue(fields[size_t(column)], scratch, b, e) && wholeDecimal(b, e, out);
            };
            if (!number(layout.filesColumn, row.declaredFiles))
                row.declaredFiles = 0;
            if (!number(layout.foldersColumn, row.declaredFolders))
                row.declaredFolders = 0;
            uint64_t capacity = 0, free = 0;
            // Drive figures are reported only when both parse and the capacity is not zero.
            if (number(layout.capacityColumn, capacity) && number(layout.freeColumn, free) && capacity != 0) {
                row.hasDrive = true;
                row.driveCapacity = capacity;
                row.driveFree = free;
            }
            return row;
        }
        line = next;
    }
    return std::nullopt;
}

uint64_t estimateCsvRows(const char* begin, const char* end) {
    const uint64_t remainder = uint64_t(end - begin);
    auto countLines = [](const char* p, const char* e) {
        uint64_t n = 0;
        while (p < e) {
            const void* lf = std::memchr(p, '\n', size_t(e - p));
            if (!lf)
                break;
            ++n;
            p = static_cast<const char*>(lf) + 1;
        }
        return n;
    };
    // Small inputs are counted exactly, as line feeds plus one.
    if (remainder <= kExactCountLimit)
        return countLines(begin, end) + 1;
    // Larger inputs sample three windows, each starting at the first line after 10%, 50% and 90%
    // of the input. A window is at most kSampleBytes long, cut back to its last full line, and the
    // line density found is scaled to the whole. 10,000,000 bytes with 7,860 lines in 786,000
    // sampled bytes give 100,001.
    uint64_t sampled = 0, lines = 0;
    for (uint64_t tenth : {1, 5, 9}) {
        const char* start = begin + remainder * tenth / 10;
        const void* lf = std::memchr(start, '\n', size_t(end - start));
        if (!lf)
            continue;
        const char* s = static_cast<const char*>(lf) + 1;
        const char* e = s + std::min<uint64_t>(kSampleBytes, uint64_t(end - s));
        while (e > s && e[-1] != '\n')
            --e;
        sampled += uint64_t(e - s);
        lines += countLines(s, e);
    }
    // If no window holds a full line, one row per 100 bytes is assumed.
    if (sampled == 0 || lines == 0)
        return remainder / 100 + 1;
    return uint64_t(double(remainder) / double(sampled) * double(lines)) + 1;
}

std::vector<uint64_t> csvChunkBounds(const char* begin, const char* end) {
    const uint64_t size = uint64_t(end - begin);
    std::vector<uint64_t> bounds{0};
    uint64_t at = 0;
    // Each bound after 0 is the byte after the first line feed at least kChunkBytes past the
    // previous bound. So no line is split, and every chunk but the last is at least that long. A
    // 10 MiB input gives bounds just past 4 MiB and 8 MiB, then its size.
    while (size - at > kChunkBytes) {
        const char* p = begin + at + kChunkBytes;
        const void* lf = std::memchr(p, '\n', size_t(end - p));
        // No line feed after that point: the rest stays in one chunk.
        if (!lf)
            break;
        at = uint64_t(static_cast<const char*>(lf) + 1 - begin);
        // A line feed as the very last byte would otherwise add an empty chunk.
        if (at >= size)
            break;
        bounds.push_back(at);
    }
    bounds.push_back(size);
    return bounds;
}

const char* appendCsvName(ScanTree& tree, const char* name, size_t length, uint16_t& storedLength) {
    // Names longer than kMaxNameLength are cut to it; the copy always ends with a NUL, and
    // storedLength excludes it.
    const size_t kept = std::min<size_t>(length, kMaxNameLength);
    char* p = tree.allocateNames(kept + 1);
    if (kept)
        std::memcpy(p, name, kept);
    p[kept] = '\0';
    storedLength = uint16_t(kept);
    return p;
}

bool isAcceptableCsvPath(const char* path, size_t length, bool backslash) {
    // The empty path, left when a root folder's only separator is stripped, is accepted. In
    // backslash mode both separators count; in slash mode a backslash is part of a name. /a/b
    // passes, while /a//b, /a/./b, ///a and / fail.
    if (length == 0)
        return true;
    if (std::memchr(path, '\0', length))
        return false;
    // One leading separator (a Linux path), two for a share (\\server\share); more
    // leave an empty component.
    size_t i = 0;
    while (i < length && isSeparator(path[i], backslash))
        ++i;
    if (i == length || i > (backslash ? 2u : 1u))
        return false;
    // Runs up to i == length so the last component is checked too; a trailing separator therefore
    // leaves an empty component and fails.
    while (i <= length) {
        size_t j = i;
        while (j < length && !isSeparator(path[j], backslash))
            ++j;
        const size_t part = j - i;
        if (part == 0 || (part == 1 && path[i] == '.') || (part == 2 && path[i] == '.' && path[i + 1] == '.'))
            return false;
        i = j + 1;
    }
    return true;
}

const char* CsvChunkParser::storeName(const char* name, size_t length, uint16_t& storedLength) {
    constexpr size_t kBlock = 65536;
    const size_t kept = std::min<size_t>(length, kMaxNameLength);
    // Names are carved out of 64 KiB blocks taken from the tree, one allocation per block. When a
    // name and its NUL no longer fit, the rest of the current block is left unused.
    if (m_nameBlockLeft < kept + 1) {
        m_nameBlock = m_tree.allocateNames(kBlock);
        m_nameBlockLeft = kBlock;
    }
    char* p = m_nameBlock;
    if (kept)
        std::memcpy(p, name, kept);
    p[kept] = '\0';
    m_nameBlock += kept + 1;
    m_nameBlockLeft -= kept + 1;
    storedLength = uint16_t(kept);
    return p;
}

bool CsvHourCache::find(uint64_t key, int64_t& time) const {
    // The lock lets chunk parsers on different threads share one cache.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_times.find(key);
    if (it == m_times.end())
        return false;
    time = it->second;
    return true;
}

void CsvHourCache::insert(uint64_t key, int64_t time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // At 2^20 entries the map is emptied whole before inserting. A key already present keeps its
    // first value.
    if (m_times.size() >= (1u << 20))
        m_times.clear();
    m_times.emplace(key, time);
}

CsvChunkParser::CsvChunkParser(ScanTree& tree, const CsvLayout& layout, char separator, bool backslash,
                               const std::atomic<bool>* cancel, CsvHourCache* hours)
    : m_tree(tree),
      m_layout(layout),
      m_separator(separator),
      m_backslash(backslash),
      m_cancel(cancel),
      m_sharedHours(hours) {}

void CsvChunkParser::parse(const char* file, uint64_t begin, uint64_t end, CsvChunk& out, uint64_t expectedRows) {
    // Rows and paths are both reserved to the expected count.
    out.rows.reserve(expectedRows);
    out.paths.reserve(expectedRows);
    const char* p = file + begin;
    const char* stop = file + end;
    uint64_t lines = 0;
    while (p < stop) {
        // Cancellation is read every 16384th line. The loop then stops at a line start, and bytes
        // tells how far it got.
        if ((++lines & 16383) == 0 && m_cancel && m_cancel->load(std::memory_order_relaxed))
            break;
        const char* lineEnd = lineEndOf(p, stop);
        const char* content = contentEnd(p, lineEnd, stop);
        // Empty lines, including a bare CR, are skipped. A line that parseLine rejects adds
        // nothing to out.
        if (content > p)
            parseLine(file, p, content, out);
        p = lineEnd < stop ? lineEnd + 1 : stop;
    }
    out.bytes = uint64_t(p - (file + begin));
}

int64_t CsvChunkParser::parseTime(const char* p, const char* end) {
    int64_t year, month, day, hour = 0, minute = 0, second = 0;
    // Expects year/month/day and optionally hour:minute:second; without a full date the time is 0.
    // smallNumber skips white space, so a space before the hour is accepted. An hour with no colon
    // after it still counts, with minute and second 0.
    if (!smallNumber(p, end, year) || p >= end || *p++ != '/' || !smallNumber(p, end, month) || p >= end ||
        *p++ != '/' || !smallNumber(p, end, day))
        return 0;
    if (smallNumber(p, end, hour) && p < end && *p == ':') {
        ++p;
        if (smallNumber(p, end, minute) && p < end && *p == ':') {
            ++p;
            if (!smallNumber(p, end, second))
                second = 0;
        }
    }
    // Converts in local time, leaving daylight saving for mktime to decide. Minutes and seconds
    // are added afterwards, so only whole hours are converted.
    auto convert = [&] {
        struct tm parts = {};
        parts.tm_year = int(year - 1900);
        parts.tm_mon = int(month - 1);
        parts.tm_mday = int(day);
        parts.tm_hour = int(hour);
        parts.tm_isdst = -1;
        return int64_t(mktime(&parts));
    };
    int64_t hourTime;
    // When every part fits its bits, the hour is found by a packed key: 2021/03/04 05 packs to
    // 66227333. The parser's own map is tried first, without a lock, then the shared one. A miss
    // calls mktime and fills both. Parts out of range skip the caches.
    if (year >= 0 && year < (1 << 20) && month >= 0 && month < 16 && day >= 0 && day < 32 && hour >= 0 && hour < 32) {
        const uint64_t key = uint64_t(year) << 15 | uint64_t(month) << 10 | uint64_t(day) << 5 | uint64_t(hour);
        const auto it = m_hours.find(key);
        if (it != m_hours.end()) {
            hourTime = it->second;
        } else {
            // The parser's own map is emptied whole at 65536 entries.
            if (m_hours.size() >= (1u << 16))
                m_hours.clear();
            if (!m_sharedHours || !m_sharedHours->find(key, hourTime)) {
                hourTime = convert();
                if (m_sharedHours)
                    m_sharedHours->insert(key, hourTime);
            }
            m_hours.emplace(key, hourTime);
        }
    } else {
        hourTime = convert();
    }
    return hourTime + minute * 60 + second;
}

bool CsvChunkParser::parseLine(const char* file, const char* line, const char* lineEnd, CsvChunk& out) {
    FieldCursor cursor(line, lineEnd, m_separator);
    Field pathField;
    // A row needs a closed, non-empty path followed by a separator, so a line that holds only a
    // path is rejected.
    if (!cursor.next(pathField) || pathField.unclosed || !pathField.separated || pathField.end == pathField.begin)
        return false;

    CsvRow row{};
    std::string bindSource;
    bool haveSize = false;
    const size_t columns = m_layout.columns.size();
    Field f;
    // Fields past the layout's last coded column are never split. A row that ends early keeps
    // zeros for the rest, but an unclosed field anywhere rejects it.
    for (size_t column = 1; column < columns; ++column) {
        if (!cursor.next(f))
            break;
        if (f.unclosed)
            return false;
        const CsvColumn code = m_layout.columns[column];
        if (code == CsvColumn::Ignored)
            continue;
        const char *b, *e;
        // Cannot fail, since unclosed fields were rejected above; the value may live in m_field
        // until the next field.
        fieldValue(f, m_field, b, e);
        switch (code) {
        case CsvColumn::Size:
            if (!wholeDecimal(b, e, row.size))
                return false;
            haveSize = true;
            break;
        case CsvColumn::Allocated:
            // A leading 0 on a multi-digit value marks an extra hard link: "0512" gives
            // ExtraHardLink and 512, while "0" is just 0.
            if (e - b >= 2 && *b == '0') {
                row.flags |= NodeFlag::ExtraHardLink;
                ++b;
            }
            row.allocated = leadingDigits(b, e);
            break;
        case CsvColumn::Modified:
            row.modified = parseTime(b, e);
            break;
        case CsvColumn::Attributes: {
            const char* d = b;
            uint32_t bits = 0;
            // Stops at the first non-digit or once the value reaches 100000000, so it stays within
            // 32 bits.
            while (d < e && *d >= '0' && *d <= '9' && bits < 100000000u)
                bits = bits * 10 + uint32_t(*d++ - '0');
            row.flags |= flagsFromAttributes(bits);
            break;
        }
        case CsvColumn::BindSource:
            // Copied because m_field is reused for the next field and for the path.
            bindSource.assign(b, size_t(e - b));
            break;
        case CsvColumn::Ignored:
            break;
        }
    }
    // Size is required; a row without a parsable size is dropped.
    if (!haveSize)
        return false;

    // The path: left in the mapping unless it needs unescaping or separator conversion.
    const char* pb = pathField.begin;
    size_t length = size_t(pathField.end - pathField.begin);
    bool inBuffer = false;
    uint64_t offset = uint64_t(pb - file);
    const size_t bufferStart = out.text.size();
    // An unescaped path is appended to out.text, which holds it from here on.
    if (pathField.doubled) {
        unescape(pathField, m_field);
        out.text.append(m_field);
        inBuffer = true;
        pb = out.text.data() + bufferStart;
        length = m_field.size();
    }
    const char mark = m_backslash ? '\\' : '/';
    // The mode's trailing separator marks a folder and is removed. In backslash mode a trailing
    // dot on a longer path is removed too, and the row stays a file.
    const bool folder = length > 0 && pb[length - 1] == mark;
    if (folder)
        --length;
    else if (m_backslash && length >= 2 && pb[length - 1] == '.')
        --length;
    // A rejected path takes back whatever this line appended to out.text.
    if (length > size_t(INT32_MAX) || !isAcceptableCsvPath(pb, length, m_backslash)) {
        out.text.resize(bufferStart);
        return false;
    }
    // Backslash paths are always copied, so their separators can become '/' without touching the
    // file's text.
    if (m_backslash && !inBuffer) {
        out.text.append(pb, length);
        inBuffer = true;
    }
    if (inBuffer) {
        // Drops any stripped trailing character from the copy, so the buffer holds exactly length
        // bytes for this row.
        out.text.resize(bufferStart + length);
        char* q = out.text.data() + bufferStart;
        if (m_backslash)
            std::replace(q, q + length, '\\', '/');
        pb = q;
        // Paths are kept as offsets because later appends may move out.text's storage; inBuffer
        // says whether the offset is in the file or in out.text.
        offset = bufferStart;
    }

    // The name is what follows the last '/': /home/u/docs/ becomes the folder /home/u/docs, whose
    // name docs starts at 8. A path without '/', like the root path emptied by stripping, gets
    // nameStart -1 and no stored name.
    int32_t nameStart = -1;
    if (length > 0) {
        const void* last = memrchr(pb, '/', length);
        if (last)
            nameStart = int32_t(static_cast<const char*>(last) - pb) + 1;
    }
    if (nameStart >= 0)
        row.name = storeName(pb + nameStart, length - size_t(nameStart), row.nameLength);
    if (folder) {
        row.flags |= NodeFlag::Folder;
        // A bind source counts only for folder rows; it is recorded with the row's index in this
        // chunk.
        if (!bindSource.empty()) {
            row.flags |= NodeFlag::BindMount | NodeFlag::OtherDevice;
            out.bindSources.emplace_back(uint32_t(out.rows.size()), std::move(bindSource));
        }
        ++out.folderRows;
    } else {
        ++out.fileRows;
    }
    // rows and paths grow together, so one index describes the same row in both.
    out.rows.push_back(row);
    out.paths.push_back(CsvRowPath{offset, uint32_t(length), nameStart, inBuffer});
    return true;
}

}  // namespace svl
