/*
 * Reads one CSV field into a string or byte array. A leading quote goes to the quoted reader,
 * which keeps one quote per doubled pair. Otherwise each window is scanned for the delimiter or a
 * line end, the bytes before it are appended, and trailing spaces and tabs are trimmed.
 */
#include <IO/ReadCSV.h>

#include <IO/ReadHelpers.h>

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace DB
{

namespace
{
    /// The first delimiter, carriage return or line feed in [begin, end), or `end`. The delimiter
    /// is known at run time only, so the compile-time symbol search does not apply.
    char * findUnquotedEnd(char * begin, char * end, char delimiter)
    {
#if defined(__SSE2__)
        const __m128i delimiters = _mm_set1_epi8(delimiter);
        const __m128i carriage_returns = _mm_set1_epi8('\r');
        const __m128i line_feeds = _mm_set1_epi8('\n');
        // Sixteen bytes are checked at a time while a whole block fits before end; the byte loop
        // below handles the tail.
        for (; end - begin >= 16; begin += 16)
        {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(begin));
            const __m128i stops = _mm_or_si128(
                _mm_cmpeq_epi8(block, delimiters), _mm_or_si128(_mm_cmpeq_epi8(block, carriage_returns), _mm_cmpeq_epi8(block, line_feeds)));
            // The lowest set bit of the mask marks the first stop byte in the block.
            if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops)))
                return begin + std::countr_zero(mask);
        }
#endif
        for (; begin < end; ++begin)
            if (*begin == delimiter || *begin == '\r' || *begin == '\n')
                return begin;
        return end;
    }

    /// The position is on the opening quote.
    template <char quote, typename Vector>
    void readQuotedCSVField(Vector & s, ReadBuffer & buf)
    {
        ++buf.position();
        while (appendUntilStopByte<quote>(s, buf))
        {
            ++buf.position();
            // The closing quote is consumed; the field ends unless the same quote follows straight
            // after.
            if (buf.eof() || *buf.position() != quote)
                return;
            // A doubled quote gives one, so "a""b" yields a"b.
            s.push_back(quote);
            ++buf.position();
        }
    }

    bool isSpaceOrTab(char c)
    {
        return c == ' ' || c == '\t';
    }
}

template <typename Vector>
void readCSVStringInto(Vector & s, ReadBuffer & buf, const FormatSettings::CSV & settings)
{
    if (buf.eof())
        throwReadAfterEOF();

    const char first = *buf.position();
    // An empty field: nothing is appended and the delimiter stays unread.
    if (first == settings.delimiter)
        return;
    if (first == '"' && settings.allow_double_quotes)
        return readQuotedCSVField<'"'>(s, buf);
    if (first == '\'' && settings.allow_single_quotes)
        return readQuotedCSVField<'\''>(s, buf);

    /// Only what this call appends is trimmed: the sink may hold earlier fields.
    const size_t size_before = s.size();
    while (!buf.eof())
    {
        // The search covers only the current window, so a field spanning windows takes several
        // passes.
        char * next_pos = findUnquotedEnd(buf.position(), buf.buffer().end(), settings.delimiter);
        appendToStringOrVector(s, buf, next_pos);
        buf.position() = next_pos;
        // A stop byte was found; otherwise the window was used up and eof() refills it.
        if (buf.hasPendingData())
        {
            // For example, ab followed by a space and a tab, then a comma, leaves ab.
            while (s.size() > size_before && isSpaceOrTab(static_cast<char>(s.back())))
                s.pop_back();
            return;
        }
    }
}

template void readCSVStringInto<String>(String & s, ReadBuffer & buf, const FormatSettings::CSV & settings);
template void readCSVStringInto<PaddedPODArray<UInt8>>(PaddedPODArray<UInt8> & s, ReadBuffer & buf, const FormatSettings::CSV & settings);

void readCSVString(String & s, ReadBuffer & buf, const FormatSettings::CSV & settings)
{
    // Cleared first, since readCSVStringInto only appends.
    s.clear();
    readCSVStringInto(s, buf, settings);
}

}
