/*
 * Scans the raw bytes of a PDF for its objects, without using the cross-reference table, to answer
 * whether the page tree can be walked to an end and how far the streams inflate. A reader made for
 * one call gathers plain objects and streams, adds the objects packed in object streams, and then
 * either walks the tree or adds up decoded sizes. Objects are held as views into the caller's
 * bytes or into inflated text the reader owns. Reading, inflating and walking share one cancel
 * flag and one time limit, and whichever is noticed first ends the rest.
 */
#include "utils/pdf_page_tree.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;
// Every object stream of one file together; a bomb past this leaves its objects unread.
constexpr size_t kMaxInflatedBytes = 256u * 1024 * 1024;

bool isWhite(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}
bool isDelimiter(char c)
{
    return isWhite(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/'
        || c == '%';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

size_t skipWhite(string_view s, size_t at)
{
    while (at < s.size() && isWhite(s[at]))
        ++at;
    return at;
}

// A non-negative integer at at (after white space); its value and where it ends.
std::optional<std::pair<qint64, size_t>> integerAt(string_view s, size_t at)
{
    at = skipWhite(s, at);
    const size_t start = at;
    qint64 value = 0;
    while (at < s.size() && isDigit(s[at])) {
        // Digits past this bound are stepped over but no longer added, so a run of thousands of
        // digits cannot overflow; the value stays below 10^13.
        if (value < 1'000'000'000'000)
            value = value * 10 + (s[at] - '0');
        ++at;
    }
    // The number must end at a delimiter or at the end of the text: "12" in "12 0 R" passes,
    // "12abc" and "1.5" do not.
    if (at == start || (at < s.size() && !isDelimiter(s[at])))
        return std::nullopt;
    return std::pair{value, at};
}

// "12 0 R" at at: the object number.
std::optional<qint64> referenceAt(string_view s, size_t at)
{
    const auto number = integerAt(s, at);
    if (!number)
        return std::nullopt;
    const auto generation = integerAt(s, number->second);
    if (!generation)
        return std::nullopt;
    const size_t r = skipWhite(s, generation->second);
    if (r >= s.size() || s[r] != 'R' || (r + 1 < s.size() && !isDelimiter(s[r + 1])))
        return std::nullopt;
    return number->first;
}

// Where the value of the name (given with its slash) starts in a dictionary's text.
size_t valueOf(string_view dict, string_view name)
{
    // Passes over longer names that only begin with the one asked for: a search for /N goes on
    // past /Names, because "a" is no delimiter. The result lies right behind the name, so callers
    // skip white space themselves.
    for (size_t at = dict.find(name); at != npos; at = dict.find(name, at + 1)) {
        const size_t end = at + name.size();
        if (end >= dict.size() || isDelimiter(dict[end]))
            return end;
    }
    return npos;
}

// The object number written before "obj" at at ("12 0 obj"), when it is an object's header.
std::optional<qint64> headerBefore(string_view s, size_t at)
{
    size_t i = at;
    // Moves the shared i back over one run of digits or white space and returns its length. For
    // "12 0 obj" the calls below pass the space, "0", the space and "12" in turn; a run of length
    // 0 means this is no header.
    auto back = [&](bool digits) {
        const size_t end = i;
        while (i > 0 && (digits ? isDigit(s[i - 1]) : isWhite(s[i - 1])))
            --i;
        return end - i;
    };
    if (back(false) == 0)
        return std::nullopt;
    if (back(true) == 0)
        return std::nullopt;
    if (back(false) == 0)
        return std::nullopt;
    const size_t numberEnd = i;
    // Ten digits at most, so the sum below cannot overflow. The number must also start after a
    // delimiter: "x12 0 obj" is not object 12.
    if (back(true) == 0 || numberEnd - i > 10 || (i > 0 && !isDelimiter(s[i - 1])))
        return std::nullopt;
    qint64 n = 0;
    for (size_t k = i; k < numberEnd; ++k)
        n = n * 10 + (s[k] - '0');
    return n;
}

// The "N G R" references of the list that opens at at ('['), in order, up to its end or the
// first item that is not one.
void appendReferences(string_view list, size_t at, std::vector<qint64>& out)
{
    // The last two integers seen. In "[3 0 R 7 0 R]" they are 3 and 0 at the first R, which yields
    // 3 and clears both, so the next R needs two integers of its own. An R with fewer than two
    // before it ends the list, and what was gathered stays in out.
    qint64 previous[2] = {-1, -1};
    for (++at; at < list.size() && list[at] != ']';) {
        if (isWhite(list[at])) {
            ++at;
        } else if (isDigit(list[at])) {
            const auto n = integerAt(list, at);
            if (!n)
                break;
            previous[0] = previous[1];
            previous[1] = n->first;
            at = n->second;
        } else if (list[at] == 'R' && previous[0] >= 0) {
            out.push_back(previous[0]);
            previous[0] = previous[1] = -1;
            ++at;
        } else {
            break;
        }
    }
}

// Meant for one call of run or checkStreams: both fill the same members and nothing clears them.
// The clock starts in the constructor, so the limit covers reading as well as what follows. The
// bytes and the cancel flag belong to the caller and must outlive the reader.
class PageTreeReader {
public:
    PageTreeReader(string_view pdf, const std::atomic<bool>& cancel, std::chrono::milliseconds limit)
        : pdf_(pdf), cancel_(cancel), limit_(limit)
    {
        clock_.start();
    }

    PdfPageTreeVerdict run()
    {
        readObjects(pdf_, -1);
        // Only after all plain objects are known, since a stream's /DecodeParms may be a reference
        // that decodedData looks up among them.
        for (size_t i = 0; i < streams_.size() && !stop_; ++i)
            readObjectStream(streams_[i]);
        if (stop_)
            return *stop_;
        // A file without a trailer naming its catalog is mended by the library, which then
        // takes any catalog it finds: each is walked.
        std::vector<qint64> roots;
        if (const std::optional<qint64> root = rootObject())
            roots.push_back(*root);
        else
            for (auto it = objects_.cbegin(); it != objects_.cend(); ++it)
                if (isCatalog(it->dict))
                    roots.push_back(it.key());
        if (roots.empty())
            return PdfPageTreeVerdict::unknown;
        std::vector<qint64> trees;
        for (qint64 root : roots) {
            // One catalog whose tree cannot be found makes the verdict unknown for the whole file,
            // even when the others are complete.
            if (!objects_.contains(root))
                return PdfPageTreeVerdict::unknown;
            const string_view catalog = objects_.value(root).dict;
            const size_t pagesAt = valueOf(catalog, "/Pages");
            const std::optional<qint64> pages = pagesAt == npos ? std::nullopt : referenceAt(catalog, pagesAt);
            if (!pages || !objects_.contains(*pages))
                return PdfPageTreeVerdict::unknown;
            trees.push_back(*pages);
        }
        return walk(trees);
    }

    PdfStreamVerdict checkStreams(const PdfStreamBudget& budget)
    {
        readObjects(pdf_, -1);
        for (size_t i = 0; i < streams_.size() && !stop_; ++i)
            readObjectStream(streams_[i]);
        if (stop_)
            return *stop_ == PdfPageTreeVerdict::cancelled ? PdfStreamVerdict::cancelled : PdfStreamVerdict::tooLong;
        // A stream a page names as its contents is drawn whatever its own dictionary says.
        QSet<qint64> contents;
        for (auto it = objects_.cbegin(); it != objects_.cend(); ++it)
            for (qint64 n : contentsOf(it->dict))
                contents.insert(n);
        size_t total = 0;
        for (const Stream& stream : allStreams_) {
            if (stopped())
                break;
            const bool drawn = contents.contains(stream.number) || isDrawingStream(stream.dict);
            if (!drawn && nameValue(stream.dict, "/Subtype") == "Image")
                continue; // decoded only to be shown, never for text
            // What is left of the total also caps a single drawing. With a total of 100, 40 per
            // drawing and 80 already counted, the cap is 20, so a drawing of 25 is too large
            // though it is under 40.
            const size_t left = budget.total > total ? budget.total - total : 0;
            const size_t cap = drawn ? std::min(budget.perDrawing, left) : left;
            const size_t size = decodedSize(stream, cap);
            if (stop_)
                break;
            if (size > cap)
                return PdfStreamVerdict::tooLarge;
            total += size;
        }
        if (stop_)
            return *stop_ == PdfPageTreeVerdict::cancelled ? PdfStreamVerdict::cancelled : PdfStreamVerdict::tooLong;
        return PdfStreamVerdict::withinBudget;
    }

private:
    struct Object {
        string_view dict; // the text of the object, up to its stream if it has one
        // Offset of the "obj" keyword in the file; for a packed object, that of the object stream
        // holding it. keep compares these to tell which version is newer.
        qint64 position = 0;
    };
    struct Stream {
        string_view dict;
        string_view data;
        qint64 position = 0;
        qint64 number = 0;
    };

    // Cheap enough for every loop turn: the flag and the clock are looked at only on each 1024th
    // call, so a shorter run sees neither. Once stop_ is set it stays set, and each later loop
    // that asks ends at once. Cancelling wins when both apply.
    bool stopped()
    {
        if (stop_)
            return true;
        if ((++steps_ & 1023) != 0)
            return false;
        if (cancel_.load(std::memory_order_relaxed))
            stop_ = PdfPageTreeVerdict::cancelled;
        else if (clock_.elapsed() >= limit_.count())
            stop_ = PdfPageTreeVerdict::tooLong;
        return stop_.has_value();
    }

    // The version further on in the file wins, because an update appends new versions behind the
    // old ones. Object 5 at offset 1200 thus survives a copy packed in a stream at 900, although
    // packed objects are read later. At equal offsets the later call wins, which settles a number
    // listed twice in one object stream.
    void keep(qint64 number, string_view dict, qint64 position)
    {
        auto it = objects_.find(number);
        if (it == objects_.end())
            objects_.insert(number, {dict, position});
        else if (it->position <= position)
            *it = {dict, position};
    }

    // Every "N G obj … endobj" of text, skipping stream data. position < 0: text is the file
    // itself and each object is as new as its offset.
    void readObjects(string_view text, qint64 position)
    {
        size_t at = 0;
        while (!stopped()) {
            const size_t keyword = text.find("obj", at);
            if (keyword == npos)
                return;
            const size_t after = keyword + 3;
            // "obj" also occurs inside "endobj" and in plain words. Those fail here, as they have
            // no delimiter after them or no two numbers before them.
            const std::optional<qint64> number = (after >= text.size() || isDelimiter(text[after])) ? headerBefore(text, keyword) : std::nullopt;
            if (!number) {
                at = after;
                continue;
            }
            const size_t end = text.find("endobj", after);
            // Looked for only inside this object: a search to the next stream of the file
            // from every object would be quadratic.
            size_t stream = text.substr(after, end == npos ? npos : end - after).find("stream");
            if (stream != npos)
                stream += after;
            const bool hasStream = stream != npos && (end == npos || stream < end) && stream > 0
                && (isWhite(text[stream - 1]) || text[stream - 1] == '>');
            const qint64 at_ = position < 0 ? qint64(keyword) : position;
            if (hasStream) {
                const string_view dict = text.substr(after, stream - after);
                size_t data = stream + 6;
                if (data < text.size() && text[data] == '\r')
                    ++data;
                if (data < text.size() && text[data] == '\n')
                    ++data;
                // The data ends at the first "endstream", and the dictionary's /Length is not
                // consulted; without the keyword it runs to the end of the file.
                size_t dataEnd = text.find("endstream", data);
                if (dataEnd == npos)
                    dataEnd = text.size();
                keep(*number, dict, at_);
                if (position < 0 && valueOf(dict, "/ObjStm") != npos)
                    streams_.push_back({dict, text.substr(data, dataEnd - data), at_, *number});
                if (position < 0)
                    allStreams_.push_back({dict, text.substr(data, dataEnd - data), at_, *number});
                // Goes on behind the data, so bytes in it that look like "7 0 obj" are not taken
                // for an object.
                const size_t next = text.find("endobj", dataEnd);
                at = next == npos ? text.size() : next + 6;
            } else {
                keep(*number, text.substr(after, (end == npos ? text.size() : end) - after), at_);
                at = end == npos ? text.size() : end + 6;
            }
        }
    }

    std::optional<std::string> inflated(string_view data)
    {
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            return std::nullopt;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = uInt(std::min<size_t>(data.size(), UINT_MAX));
        std::string out;
        char chunk[64 * 1024];
        int rc = Z_OK;
        while (rc == Z_OK && !stopped()) {
            z.next_out = reinterpret_cast<Bytef*>(chunk);
            z.avail_out = sizeof chunk;
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                break;
            out.append(chunk, sizeof chunk - z.avail_out);
            inflatedBytes_ += sizeof chunk - z.avail_out;
            // Z_BUF_ERROR with nothing written means the input ran out before the end of the
            // stream, and another turn would change nothing. With some output it is reset below
            // and the loop goes on. The byte count runs over all object streams together, not over
            // this one alone.
            if (inflatedBytes_ > kMaxInflatedBytes || (rc == Z_BUF_ERROR && z.avail_out == sizeof chunk))
                break;
            if (rc == Z_BUF_ERROR)
                rc = Z_OK;
        }
        inflateEnd(&z);
        if (inflatedBytes_ > kMaxInflatedBytes)
            return std::nullopt;
        // What came before a damaged part is read as the library reads it; what it lost is not.
        if (rc != Z_STREAM_END)
            unreadStreams_ = true;
        return out;
    }

    // The names of a stream's /Filter, one or a list; empty when it has none, nullopt when the
    // value is not names (a reference, say).
    static std::optional<std::vector<string_view>> filtersOf(string_view dict)
    {
        std::vector<string_view> out;
        size_t at = valueOf(dict, "/Filter");
        if (at == npos)
            return out;
        at = skipWhite(dict, at);
        const bool list = at < dict.size() && dict[at] == '[';
        if (list)
            at = skipWhite(dict, at + 1);
        while (at < dict.size() && dict[at] == '/') {
            size_t end = at + 1;
            while (end < dict.size() && !isDelimiter(dict[end]))
                ++end;
            out.push_back(dict.substr(at + 1, end - at - 1));
            at = skipWhite(dict, end);
            if (!list)
                return out;
        }
        // A list must be closed, and a value that starts with neither "/" nor "[" ends up here
        // too. "[/ASCIIHexDecode /FlateDecode]" gives two names without their slashes; "[ ]" gives
        // none and counts as unfiltered.
        if (!list || at >= dict.size() || dict[at] != ']')
            return std::nullopt;
        return out;
    }

    // The integer a dictionary gives the name, or fallback when it gives none.
    static std::optional<qint64> integerOr(string_view dict, string_view name, qint64 fallback)
    {
        const size_t at = valueOf(dict, name);
        if (at == npos)
            return fallback;
        const auto value = integerAt(dict, at);
        return value ? std::optional<qint64>(value->first) : std::nullopt;
    }

    // The stream's data as its filter and predictor wrote it, or nullopt for a form this look
    // does not read.
    std::optional<std::string> decodedData(const Stream& stream)
    {
        const auto filters = filtersOf(stream.dict);
        if (!filters || filters->size() > 1)
            return std::nullopt;
        if (filters->empty())
            return std::string(stream.data);
        if (filters->front() != "FlateDecode" && filters->front() != "Fl")
            return std::nullopt;
        std::optional<std::string> inflatedData = inflated(stream.data);
        if (!inflatedData)
            return std::nullopt;
        size_t paramsAt = valueOf(stream.dict, "/DecodeParms");
        if (paramsAt == npos)
            return inflatedData;
        string_view params = stream.dict.substr(paramsAt);
        paramsAt = skipWhite(params, 0);
        if (paramsAt < params.size() && isDigit(params[paramsAt])) {
            const auto ref = referenceAt(params, paramsAt);
            const auto object = ref ? objects_.constFind(*ref) : objects_.constEnd();
            if (object == objects_.constEnd())
                return std::nullopt;
            // The parameters may be an object of their own, in which case its text takes the place
            // of the inline dictionary.
            params = object->dict;
        } else if (params.substr(paramsAt, 4) == "null") {
            return inflatedData;
        }
        const auto predictor = integerOr(params, "/Predictor", 1);
        const auto columns = integerOr(params, "/Columns", 1);
        const auto colors = integerOr(params, "/Colors", 1);
        const auto bits = integerOr(params, "/BitsPerComponent", 8);
        if (!predictor || !columns || !colors || !bits)
            return std::nullopt;
        if (*predictor == 1)
            return inflatedData;
        // 10 to 15 are the PNG predictors, all undone the same way because each row names its own
        // filter. Others, such as 2 for TIFF, are not undone and give nullopt. The upper bounds
        // keep the casts to int below from changing a value.
        if (*predictor < 10 || *predictor > 15 || *columns > INT_MAX || *colors > INT_MAX || *bits > INT_MAX)
            return std::nullopt;
        return undoPngPredictor(*inflatedData, int(*columns), int(*colors), int(*bits));
    }

    // The name a dictionary gives name ("/Subtype /Image" gives "Image"), or empty.
    static string_view nameValue(string_view dict, string_view name)
    {
        size_t at = valueOf(dict, name);
        if (at == npos)
            return {};
        at = skipWhite(dict, at);
        if (at >= dict.size() || dict[at] != '/')
            return {};
        size_t end = at + 1;
        while (end < dict.size() && !isDelimiter(dict[end]))
            ++end;
        return dict.substr(at + 1, end - at - 1);
    }

    // Whether the library reads the stream as drawing operations when it meets it: anything
    // but an image, a font program and the file's own bookkeeping (a form, a Type 3 glyph).
    static bool isDrawingStream(string_view dict)
    {
        static constexpr string_view kNotDrawn[] = {"Image", "Type1C", "CIDFontType0C", "OpenType", "XML"};
        const string_view subtype = nameValue(dict, "/Subtype");
        for (string_view n : kNotDrawn)
            if (subtype == n)
                return false;
        const string_view type = nameValue(dict, "/Type");
        if (type == "ObjStm" || type == "XRef" || type == "Metadata" || type == "EmbeddedFile")
            return false;
        // These lengths mark an embedded font program. A stream with none of the marks tested
        // here, not even a /Type, counts as drawing.
        return valueOf(dict, "/Length1") == npos && valueOf(dict, "/Length2") == npos && valueOf(dict, "/Length3") == npos;
    }

    // The objects an object's /Contents names: one reference, or a list written in place or
    // kept as an object of its own.
    std::vector<qint64> contentsOf(string_view dict) const
    {
        std::vector<qint64> out;
        size_t at = valueOf(dict, "/Contents");
        if (at == npos)
            return out;
        at = skipWhite(dict, at);
        if (at < dict.size() && isDigit(dict[at])) {
            const auto ref = referenceAt(dict, at);
            if (!ref)
                return out;
            // The target is added before it is known what it is: a stream is itself the contents,
            // while a list adds its entries as well. "/Contents 8 0 R" with object 8 being "[9 0 R
            // 10 0 R]" gives 8, 9 and 10.
            out.push_back(*ref);
            const auto list = objects_.constFind(*ref);
            if (list == objects_.constEnd())
                return out;
            dict = list->dict;
            at = skipWhite(dict, 0);
        }
        if (at < dict.size() && dict[at] == '[')
            appendReferences(dict, at, out);
        return out;
    }

    // The size the stream decodes to through its chain of inflations, counted as it inflates
    // and given up once past cap (a size past cap is then returned). A filter this look does not
    // undo counts the bytes as they stand before it.
    size_t decodedSize(const Stream& stream, size_t cap)
    {
        const auto filters = filtersOf(stream.dict);
        std::string held;
        string_view current = stream.data;
        if (filters)
            for (size_t i = 0; i < filters->size(); ++i) {
                const string_view f = (*filters)[i];
                if (f != "FlateDecode" && f != "Fl")
                    break;
                // Output is kept only when another filter has to read it; the last inflation is
                // counted and thrown away. For /FlateDecode followed by /DCTDecode the first
                // output is kept, the loop stops at the second, and the size is that of the still
                // compressed image.
                const bool more = i + 1 < filters->size();
                std::string next;
                const size_t size = inflatedSize(current, cap, more ? &next : nullptr);
                if (size > cap || !more)
                    return size;
                held = std::move(next);
                current = held;
            }
        return current.size();
    }

    size_t inflatedSize(string_view data, size_t cap, std::string* kept)
    {
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            return 0;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = uInt(std::min<size_t>(data.size(), UINT_MAX));
        char chunk[64 * 1024];
        size_t size = 0;
        int rc = Z_OK;
        while (rc == Z_OK && size <= cap && !stopped()) {
            z.next_out = reinterpret_cast<Bytef*>(chunk);
            z.avail_out = sizeof chunk;
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                break;
            const size_t got = sizeof chunk - z.avail_out;
            size += got;
            // Nothing is kept once the size passes cap, so the kept text never exceeds it. The
            // returned size can overshoot by up to one chunk, which is how the caller sees that
            // the cap was passed.
            if (kept && size <= cap)
                kept->append(chunk, got);
            if (rc == Z_BUF_ERROR && got == 0)
                break;
            if (rc == Z_BUF_ERROR)
                rc = Z_OK;
        }
        inflateEnd(&z);
        return size;
    }

    void readObjectStream(const Stream& stream)
    {
        std::optional<std::string> decoded = decodedData(stream);
        if (!decoded)
            unreadStreams_ = true;
        const size_t countAt = valueOf(stream.dict, "/N");
        const size_t firstAt = valueOf(stream.dict, "/First");
        if (!decoded || countAt == npos || firstAt == npos)
            return;
        const auto count = integerAt(stream.dict, countAt);
        const auto first = integerAt(stream.dict, firstAt);
        if (!count || !first || size_t(first->first) > decoded->size())
            return;
        // A deque does not move its elements when it grows at the end, so the views that objects_
        // holds into earlier texts stay valid. In a vector, short strings would move and leave
        // those views dangling.
        const string_view text = decoded_.emplace_back(std::move(*decoded));
        const string_view header = text.substr(0, size_t(first->first));
        std::vector<std::pair<qint64, size_t>> members; // number, offset
        size_t at = 0;
        // The count comes from the file, but a huge one does no harm to the running time: the loop
        // ends when the header has no more pairs.
        for (qint64 i = 0; i < count->first && !stopped(); ++i) {
            const auto number = integerAt(header, at);
            const auto offset = number ? integerAt(header, number->second) : std::nullopt;
            if (!offset)
                break;
            // Offsets count from /First. With /First 10 and the header "5 0 6 20", object 5 starts
            // at 10 and object 6 at 30, so the text of 5 is bytes 10 to 29.
            members.emplace_back(number->first, size_t(first->first + offset->first));
            at = offset->second;
        }
        for (size_t i = 0; i < members.size(); ++i) {
            const size_t start = std::min(members[i].second, text.size());
            // A member ends where the next one starts and the last at the end of the text. Offsets
            // past the text are clamped to it, and a next offset before this one gives an empty
            // object, not a negative length.
            const size_t end = i + 1 < members.size() ? std::max(start, std::min(members[i + 1].second, text.size())) : text.size();
            keep(members[i].first, text.substr(start, end - start), stream.position);
        }
    }

    static bool isCatalog(string_view dict)
    {
        const size_t type = valueOf(dict, "/Type");
        if (type == npos)
            return false;
        const size_t at = skipWhite(dict, type);
        return dict.substr(at, 8) == "/Catalog" && (at + 8 >= dict.size() || isDelimiter(dict[at + 8]));
    }

    // The catalog the last trailer (or cross-reference stream) of the file names.
    std::optional<qint64> rootObject() const
    {
        // Searches from the end, since an update appends its trailer and the last one is in force.
        // A match that is a longer name or has no reference after it is passed over. The test for
        // 0 is needed because at - 1 would wrap around to npos and start the search from the end
        // again.
        for (size_t at = pdf_.rfind("/Root"); at != npos; at = at == 0 ? npos : pdf_.rfind("/Root", at - 1)) {
            const size_t value = at + 5;
            if (value < pdf_.size() && !isDelimiter(pdf_[value]))
                continue;
            if (const auto ref = referenceAt(pdf_, value))
                return ref;
        }
        return std::nullopt;
    }

    // The nodes a page tree node lists, and whether it has a list at all (a page has none).
    // missing: the node or its list is not among the objects read.
    std::pair<std::vector<qint64>, bool> kidsOf(qint64 number, bool& missing) const
    {
        std::vector<qint64> out;
        const auto it = objects_.constFind(number);
        if (it == objects_.constEnd()) {
            missing = true;
            return {out, false};
        }
        string_view dict = it->dict;
        size_t at = valueOf(dict, "/Kids");
        if (at == npos)
            return {out, false};
        at = skipWhite(dict, at);
        if (at < dict.size() && isDigit(dict[at])) {
            // The list is an object of its own.
            const auto ref = referenceAt(dict, at);
            const auto list = ref ? objects_.constFind(*ref) : objects_.constEnd();
            if (list == objects_.constEnd()) {
                missing = true;
                // Still reports a list, so walk does not count the node as a page. missing is only
                // ever set here, never cleared, and so covers the whole walk.
                return {out, true};
            }
            dict = list->dict;
            at = skipWhite(dict, 0);
        }
        if (at < dict.size() && dict[at] == '[')
            appendReferences(dict, at, out);
        return {out, true};
    }

    // The trees share what was learnt of their nodes: many catalogs naming one tree cost one walk.
    PdfPageTreeVerdict walk(const std::vector<qint64>& tops)
    {
        // One node on the path from the top to the current one. Keeping the path in a vector and
        // not in recursive calls lets a very deep tree use heap memory instead of the call stack.
        struct Frame {
            qint64 number;
            std::vector<qint64> kids;
            bool inner;
            size_t next = 0;
            qint64 pages = 0;
        };
        // open means the node is on the stack, done that its page count is known; a node not yet
        // met reads as 0. If 1 lists 3 and 3 lists 1, then 1 is still open when met again, and the
        // tree is cyclic.
        enum : qint8 { open = 1, done = 2 };
        QHash<qint64, qint8> state;
        QHash<qint64, qint64> pagesBelow;
        std::vector<Frame> stack;
        // A node kept in a stream this look could not read may hold anything; one missing
        // from a file whose objects were all read is a null the library skips as well.
        bool missing = false;
        auto enter = [&](qint64 number) {
            auto [kids, inner] = kidsOf(number, missing);
            state.insert(number, open);
            stack.push_back({number, std::move(kids), inner});
        };
        for (qint64 top : tops) {
            if (state.value(top) == done)
                continue;
            enter(top);
            while (!stack.empty()) {
                if (stopped())
                    return *stop_;
                if (missing && unreadStreams_)
                    return PdfPageTreeVerdict::unknown;
                // enter pushes onto the stack and may move its frames, so f must not be used after
                // that call.
                Frame& f = stack.back();
                if (f.next < f.kids.size()) {
                    const qint64 kid = f.kids[f.next++];
                    const qint8 s = state.value(kid);
                    if (s == open)
                        return PdfPageTreeVerdict::cyclic;
                    if (s == done) {
                        // A node listed twice is walked once but counts its pages both times.
                        // Twenty levels that each list the next one twice thus come to 1,048,576
                        // pages from 21 nodes. Testing after each addition also keeps the sums
                        // from overflowing.
                        f.pages += pagesBelow.value(kid);
                        if (f.pages > kMaxPdfPages)
                            return PdfPageTreeVerdict::tooManyPages;
                        continue;
                    }
                    enter(kid);
                    continue;
                }
                // An object without /Kids is one page; an absent one adds none.
                const qint64 pages = f.inner ? f.pages : (objects_.contains(f.number) ? 1 : 0);
                state.insert(f.number, done);
                pagesBelow.insert(f.number, pages);
                stack.pop_back();
                if (!stack.empty()) {
                    stack.back().pages += pages;
                    if (stack.back().pages > kMaxPdfPages)
                        return PdfPageTreeVerdict::tooManyPages;
                }
            }
        }
        return PdfPageTreeVerdict::sound;
    }

    string_view pdf_;
    const std::atomic<bool>& cancel_;
    std::chrono::milliseconds limit_;
    QElapsedTimer clock_;
    quint64 steps_ = 0;
    std::optional<PdfPageTreeVerdict> stop_;
    QHash<qint64, Object> objects_;
    std::vector<Stream> streams_;
    std::vector<Stream> allStreams_;
    std::deque<std::string> decoded_;
    size_t inflatedBytes_ = 0;
    // Set when an object stream was not read to its end; a node missing from the tree then makes
    // the verdict unknown.
    bool unreadStreams_ = false;
};

} // namespace

std::optional<std::string> undoPngPredictor(std::string_view data, int columns, int colors, int bitsPerComponent)
{
    if (columns < 1 || colors < 1 || colors > 32 || (bitsPerComponent != 1 && bitsPerComponent != 2 && bitsPerComponent != 4
                                                      && bitsPerComponent != 8 && bitsPerComponent != 16))
        return std::nullopt;
    const qint64 rowBits = qint64(columns) * colors * bitsPerComponent;
    // The tests above bound colors and bits, so this product fits 64 bits for any int columns; a
    // row may take 64 MiB at most.
    if (rowBits > qint64(64) * 1024 * 1024 * 8)
        return std::nullopt;
    // Rounded up to whole bytes: 5 columns of one 4-bit color are 20 bits, or 3 bytes.
    const size_t row = size_t((rowBits + 7) / 8);
    // The bytes of one pixel, or one byte where pixels are smaller: what Sub and Paeth look back by.
    const size_t pixel = size_t(std::max(1, colors * bitsPerComponent / 8));
    // Each row carries one filter byte in front, so the data must divide into pieces of row + 1
    // bytes.
    if (data.size() % (row + 1) != 0)
        return std::nullopt;
    std::string out;
    out.reserve(data.size() / (row + 1) * row);
    const std::string zeros(row, '\0');
    for (size_t at = 0; at < data.size(); at += row + 1) {
        const auto* in = reinterpret_cast<const unsigned char*>(data.data() + at + 1);
        const size_t start = out.size();
        // Grown before the pointers into out are taken, since growing could move the text they
        // point at.
        out.resize(start + row);
        auto* cur = reinterpret_cast<unsigned char*>(out.data() + start);
        const auto* above = reinterpret_cast<const unsigned char*>(start == 0 ? zeros.data() : out.data() + start - row);
        for (size_t i = 0; i < row; ++i) {
            const int left = i >= pixel ? cur[i - pixel] : 0;
            const int up = above[i];
            const int upLeft = i >= pixel ? above[i - pixel] : 0;
            int add = 0;
            switch (data[at]) {
            case 0: add = 0; break;
            case 1: add = left; break;
            case 2: add = up; break;
            case 3: add = (left + up) / 2; break;
            case 4: {
                const int p = left + up - upLeft;
                const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
                // Paeth takes the neighbour nearest to p, with ties going to left, then up. With
                // left 10, up 20 and upLeft 12, p is 18 and the distances are 8, 2 and 6, so up is
                // added.
                add = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
                break;
            }
            default: return std::nullopt;
            }
            // The sum wraps at 256, as PNG filters require: 250 + 10 gives 4. The decoded byte is
            // what later bytes look back at.
            cur[i] = static_cast<unsigned char>(in[i] + add);
        }
    }
    return out;
}

bool pdfIsEncrypted(QByteArrayView pdf)
{
    const string_view s(pdf.data(), size_t(pdf.size()));
    for (size_t at = s.find("/Encrypt"); at != npos; at = s.find("/Encrypt", at + 1)) {
        const size_t end = at + 8;
        // /EncryptMetadata is passed over, as "M" is no delimiter. The value is a dictionary or a
        // reference, so a slash right behind the name does not count either.
        if (end < s.size() && isDelimiter(s[end]) && s[end] != '/')
            return true;
    }
    return false;
}

PdfPageTreeVerdict checkPdfPageTree(QByteArrayView pdf, const std::atomic<bool>& cancel, std::chrono::milliseconds limit)
{
    return PageTreeReader(string_view(pdf.data(), size_t(pdf.size())), cancel, limit).run();
}

PdfStreamVerdict checkPdfStreams(QByteArrayView pdf, const PdfStreamBudget& budget, const std::atomic<bool>& cancel,
                                 std::chrono::milliseconds limit)
{
    return PageTreeReader(string_view(pdf.data(), size_t(pdf.size())), cancel, limit).checkStreams(budget);
}

} // namespace tallisk
