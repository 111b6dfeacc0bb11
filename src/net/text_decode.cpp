/*
 * Turns the bytes of a text response into UTF-8. The encoding comes from a byte order mark, else
 * from the charset of the Content-Type value, else it is UTF-8; its label is resolved to a name,
 * the name to a row of a table, and the row to a decoder that appends to one output string. The
 * multi-byte and single-byte decoders look characters up in tables read from ICU on first use,
 * corrected once and then only read. Malformed or unmapped input becomes U+FFFD in the output
 * instead of an error, so a caller cannot tell from the return value that text was damaged.
 */
#include "net/text_decode.h"

#include "core/strings.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "net/encoding_labels.h"

namespace oi::net {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// The cast goes through unsigned char because char may be signed: 0xE9 would otherwise turn into a
// huge value and miss every range test. There is no bounds check, so `index` must be below the
// size.
unsigned byte_at(std::string_view bytes, std::size_t index) { return static_cast<unsigned char>(bytes[index]); }

// Writes one to four bytes by the size of the code point: U+20AC is below 0x10000 and becomes 0xE2
// 0x82 0xAC. Surrogates and values above U+10FFFF are not filtered here; callers pass only what
// they have already sorted out.
void append_utf8(std::string& out, char32_t code_point) {
    const auto put = [&out](char32_t unit) { out.push_back(static_cast<char>(unit)); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        put(0xC0 | (code_point >> 6));
        put(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        put(0xE0 | (code_point >> 12));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    } else {
        put(0xF0 | (code_point >> 18));
        put(0x80 | ((code_point >> 12) & 0x3F));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    }
}

void append_error(std::string& out) { append_utf8(out, replacement_character); }

// Index lookups use 0 for "no code point": no index of the Encoding Standard maps to U+0000.
void append_mapped(std::string& out, char32_t code_point) {
    append_utf8(out, code_point != 0 ? code_point : replacement_character);
}

// The indexes of the legacy encodings are read from ICU converters at first use, one pointer at a
// time; where ICU 72's table disagrees with the Encoding Standard's index, the entry is patched.

struct ByteSequence {
    // Four bytes is the longest form looked up, the four-byte sequences of GB18030; `size` says
    // how many of them count.
    std::array<char, 4> bytes{};
    std::size_t size = 0;
};

// The fold over the comma operator stores the arguments from left to right, so the lead byte comes
// first. Pass at most four, the capacity of the array.
template <class... Bytes>
ByteSequence byte_sequence(Bytes... bytes) {
    ByteSequence sequence;
    ((sequence.bytes[sequence.size++] = static_cast<char>(bytes)), ...);
    return sequence;
}

// The one code point ICU decodes `sequence` to, or 0 when ICU reports it unassigned or illegal or
// the sequence is not exactly one character.
char32_t icu_code_point(UConverter* converter, const ByteSequence& sequence) {
    // There is room for more than the two units a single character can need, so a sequence that
    // decodes to several characters comes back with a count the checks below reject.
    std::array<UChar, 4> units{};
    UErrorCode status = U_ZERO_ERROR;
    // One converter serves a whole table, so each lookup has to start from its initial state,
    // whatever the sequence before it left behind.
    ucnv_reset(converter);
    const int32_t count = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()),
                                        sequence.bytes.data(), static_cast<int32_t>(sequence.size), &status);
    if (U_FAILURE(status)) return 0;
    const auto is_high = [](char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    const auto is_low = [](char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    // A lone surrogate is refused, since it could not be written as UTF-8. A proper pair is
    // joined: 0xD840 0xDC0B gives 0x10000 + (0x40 << 10) + 0x0B = U+2000B.
    const char32_t first = units[0];
    if (count == 1 && !is_high(first) && !is_low(first)) return first;
    const char32_t second = units[1];
    if (count == 2 && is_high(first) && is_low(second)) return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    return 0;
}

using Index = std::vector<char32_t>;

// Builds a table whose entry at a pointer is what ICU decodes `sequence_of(pointer)` to.
// `sequence_of` must be the inverse of the pointer arithmetic in the decoder that reads the table;
// if the two drift apart, the text comes out as other characters with no error.
template <class SequenceOf>
Index icu_index(const char* converter_name, std::size_t size, SequenceOf sequence_of) {
    Index index(size, 0);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(converter_name, &status), &ucnv_close);
    // Without the converter the table stays all zeros, so lookups in it give U+FFFD, except where
    // a patch fills the entry afterwards. ASCII does not go through these tables and still
    // decodes.
    if (U_FAILURE(status)) return index;
    // Stopping turns ICU's substitutions into errors, so unmapped entries stay 0.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // Under the default callback ICU's substitution characters would be stored as if they were
    // real mappings, so a table is not filled unless the stop callback is in place.
    if (U_FAILURE(status)) return index;
    for (std::size_t pointer = 0; pointer < size; ++pointer)
        index[pointer] = icu_code_point(converter.get(), sequence_of(pointer));
    return index;
}

// Covers the Private Use Area of the Basic Multilingual Plane only, not planes 15 and 16.
bool is_private_use(char32_t code_point) { return code_point >= 0xE000 && code_point <= 0xF8FF; }

struct IndexPatch {
    std::size_t pointer;
    char32_t code_point;
};

// Pointers are not checked against the size of the index. Patches have to come after any bulk
// clearing of the same entries, or they are wiped again.
void apply(Index& index, std::initializer_list<IndexPatch> patches) {
    for (const IndexPatch& patch : patches) index[patch.pointer] = patch.code_point;
}

// Each lead byte has 190 trail bytes: 63 from 0x40 to 0x7E and 127 from 0x80 to 0xFE. 0x7F is no
// trail byte, hence the larger offset above it. 0xA3 0xA0 gives 34 * 190 + 0xA0 - 0x41 = 6555. The
// lead must be at least 0x81, as the subtraction is unsigned.
constexpr std::size_t gb18030_pointer(unsigned lead, unsigned trail) {
    return (lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41);
}

// Kept as byte pairs, the form in which the mappings are usually written; the pointer is worked
// out when the patch is applied.
struct Gb18030Patch {
    unsigned lead;
    unsigned trail;
    char32_t code_point;
};

// ICU 72 has the GB18030-2005 two-byte table. The Encoding Standard maps 0xA3 0xA0 to U+3000 for
// deployed content and takes the other 18 characters out of the Private Use Area as GB18030-2022
// did.
constexpr std::array<Gb18030Patch, 19> gb18030_patches{{
    {0xA3, 0xA0, 0x3000}, {0xA6, 0xD9, 0xFE10}, {0xA6, 0xDA, 0xFE12}, {0xA6, 0xDB, 0xFE11}, {0xA6, 0xDC, 0xFE13},
    {0xA6, 0xDD, 0xFE14}, {0xA6, 0xDE, 0xFE15}, {0xA6, 0xDF, 0xFE16}, {0xA6, 0xEC, 0xFE17}, {0xA6, 0xED, 0xFE18},
    {0xA6, 0xF3, 0xFE19}, {0xFE, 0x59, 0x9FB4}, {0xFE, 0x61, 0x9FB5}, {0xFE, 0x66, 0x9FB6}, {0xFE, 0x67, 0x9FB7},
    {0xFE, 0x6D, 0x9FB8}, {0xFE, 0x7E, 0x9FB9}, {0xFE, 0x90, 0x9FBA}, {0xFE, 0xA0, 0x9FBB},
}};

// The function-local static is built once, on the first call, and C++ makes that safe between
// threads. That first call pays for 23,940 ICU lookups; later ones only return the reference.
const Index& gb18030_index() {
    static const Index index = [] {
        Index built = icu_index("gb18030", 126 * 190, [](std::size_t pointer) {
            // Reverses gb18030_pointer: 6555 splits into row 34 and trail 95, which is 0xA3 0xA0
            // again. Trail numbers from 0x3F up skip the byte 0x7F.
            const std::size_t trail = pointer % 190;
            return byte_sequence(pointer / 190 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41));
        });
        for (const Gb18030Patch& patch : gb18030_patches)
            built[gb18030_pointer(patch.lead, patch.trail)] = patch.code_point;
        return built;
    }();
    return index;
}

// Four-byte pointers 0 to 39419 cover the rest of the Basic Multilingual Plane; ICU's ranges are
// the ones of the Encoding Standard's "index gb18030 ranges".
constexpr std::size_t gb18030_bmp_ranges_size = 39420;

// Undoes the four-byte arithmetic, whose positions count 126, 10, 126 and 10 values. Pointer 0 is
// 0x81 0x30 0x81 0x30, and the last one, 39419, is 0x84 0x31 0xA4 0x39.
const Index& gb18030_bmp_ranges() {
    static const Index index = icu_index("gb18030", gb18030_bmp_ranges_size, [](std::size_t pointer) {
        return byte_sequence(pointer / 12600 + 0x81, pointer / 1260 % 10 + 0x30, pointer / 10 % 126 + 0x81,
                             pointer % 10 + 0x30);
    });
    return index;
}

// Above the table the supplementary planes are linear: 189000 is U+10000 and 1237575 is U+10FFFF.
// Pointers in the gap from 39420 to 188999, and those past the end, have no character and give 0.
char32_t gb18030_ranges_code_point(std::size_t pointer) {
    if (pointer < gb18030_bmp_ranges_size) return gb18030_bmp_ranges()[pointer];
    if (pointer >= 189000 && pointer <= 1237575) return static_cast<char32_t>(0x10000 + pointer - 189000);
    return 0;
}

// Six lead bytes, 0x81 to 0x86, of 157 trail bytes each: the first 942 entries.
constexpr std::ptrdiff_t big5_first_pointer = (0x87 - 0x81) * 157;

// Builds in a fixed order: read from ICU, clear the rows below lead byte 0x87, then write the
// patches and the control pictures. The later steps overwrite what ICU supplied, so reading from
// ICU must stay first.
const Index& big5_index() {
    static const Index index = [] {
        Index built = icu_index("ibm-1375_P100-2008", 126 * 157, [](std::size_t pointer) {
            // A row is 63 trail bytes from 0x40 to 0x7E followed by 94 from 0xA1 to 0xFE. Trail
            // number 63 is therefore 63 + 0x62 = 0xA1, across the gap.
            const std::size_t trail = pointer % 157;
            return byte_sequence(pointer / 157 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x62));
        });
        // ICU fills the lead bytes before 0x87 with user-defined characters; the index has none.
        std::fill(built.begin(), built.begin() + big5_first_pointer, char32_t{0});
        // ICU's Big5-HKSCS table predates Unicode 4.1 for these (Private Use Area there) and has
        // no decoding for the HKSCS duplicates of standard Big5 characters; values are those of
        // the Encoding Standard's index-big5.txt.
        apply(built,
              {{1008, 0x9F97},  {1016, 0x9F96},  {1099, 0x31C0},  {1100, 0x31C1},  {1101, 0x31C2},  {1102, 0x31C3},
               {1103, 0x31C4},  {1105, 0x31C5},  {1108, 0x31C6},  {1109, 0x31C7},  {1112, 0x31C8},  {1114, 0x31C9},
               {1115, 0x31CA},  {1116, 0x31CB},  {1117, 0x31CC},  {1119, 0x31CD},  {1120, 0x31CE},  {1170, 0x23DA},
               {1171, 0x23DB},  {1730, 0x9FA6},  {1772, 0x9FA7},  {1779, 0x9FA8},  {1812, 0x9FA9},  {1814, 0x9FAA},
               {1816, 0x9FAB},  {1821, 0x9FAC},  {1844, 0x9FAD},  {1845, 0x9FAE},  {1847, 0x9FAF},  {1866, 0x9FB2},
               {1892, 0x9FB3},  {2082, 0x7BB8},  {2088, 0x7C06},  {2103, 0x7CCE},  {2114, 0x7DD2},  {2123, 0x7E1D},
               {2148, 0x8005},  {2151, 0x8028},  {2221, 0x83C1},  {2239, 0x84A8},  {2244, 0x840F},  {2303, 0x89A6},
               {2304, 0x89A9},  {2354, 0x8D77},  {2400, 0x90FD},  {2413, 0x92B9},  {2477, 0x975C},  {2498, 0x97FF},
               {2605, 0x9F16},  {2673, 0x8503},  {2746, 0x5159},  {2747, 0x515B},  {2748, 0x515D},  {2749, 0x515E},
               {2771, 0x936E},  {2780, 0x7479},  {2990, 0x6D67},  {3087, 0x799B},  {3259, 0x9097},  {3301, 0x975D},
               {3436, 0x701E},  {3451, 0x5B28},  {4136, 0x7201},  {4138, 0x77D7},  {4141, 0x7E87},  {4182, 0x99D6},
               {4206, 0x91D4},  {4220, 0x60DE},  {4230, 0x6FB6},  {4241, 0x8F36},  {4258, 0x4FBB},  {4273, 0x71DF},
               {4279, 0x9104},  {4282, 0x9DF0},  {4294, 0x83CF},  {4329, 0x5C10},  {4330, 0x79E3},  {4349, 0x5A67},
               {4419, 0x8F0B},  {4422, 0x7B51},  {4494, 0x62D0},  {4624, 0x6062},  {4694, 0x75F9},  {4708, 0x6C4A},
               {4742, 0x9B2E},  {4748, 0x9F17},  {4815, 0x50ED},  {4828, 0x5F0C},  {4902, 0x880F},  {4922, 0x62CE},
               {4982, 0x7468},  {4992, 0x7162},  {4997, 0x7250},  {10942, 0x5EF4}, {10946, 0x65E0}, {10948, 0x7676},
               {10950, 0x96B6}, {10957, 0x3003}, {10958, 0x4EDD}, {11204, 0x31CF}, {11210, 0x9FB0}, {11212, 0x9FB1},
               {19028, 0x5029}, {19035, 0x507D}, {19088, 0x5305}, {19096, 0x5344}, {19112, 0x537F}, {19162, 0x5605},
               {19240, 0x5A77}, {19299, 0x5E75}, {19305, 0x5ED0}, {19326, 0x5F58}, {19355, 0x60A4}, {19398, 0x6490},
               {19439, 0x6674}, {19454, 0x675E}, {19553, 0x6C9C}, {19554, 0x6E1D}, {19557, 0x6E2F}, {19611, 0x716E},
               {19643, 0x732A}, {19672, 0x745C}, {19697, 0x74E9}, {19748, 0x7809}});
        // 0xA3 0xC0 to 0xA3 0xE0, the control pictures, are missing from ICU's table too.
        for (std::size_t pointer = 5432; pointer < 5464; ++pointer)
            built[pointer] = static_cast<char32_t>(0x2400 + pointer - 5432);
        // The loop ends with U+241F at pointer 5463. The next entry is the picture for DELETE,
        // U+2421, not U+2420, so it cannot be part of the run.
        built[5464] = 0x2421;
        return built;
    }();
    return index;
}

// Trail bytes run from 0x41 to 0xFE without a gap here, so the offset is constant. Sequences in
// that span that are not characters fail in ICU and stay 0.
const Index& euc_kr_index() {
    static const Index index = [] {
        Index built = icu_index("windows-949-2000", 126 * 190, [](std::size_t pointer) {
            return byte_sequence(pointer / 190 + 0x81, pointer % 190 + 0x41);
        });
        // The user-defined rows decode to the Private Use Area in ICU; the index leaves them out.
        std::replace_if(built.begin(), built.end(), is_private_use, char32_t{0});
        return built;
    }();
    return index;
}

// Indexed by Shift_JIS pointer, which for pointers below 8836 is also the EUC-JP and ISO-2022-JP
// one. Windows-31J is the JIS X 0208 variant the Encoding Standard's index jis0208 follows,
// NEC and IBM extensions included.
constexpr std::size_t jis0208_size = 60 * 188;

// The table also covers the pointers 8836 to 10715, whose contents do not matter: decode_shift_jis
// answers for them before it looks here, and the other two users stop at 8835.
const Index& jis0208_index() {
    static const Index index = icu_index("ibm-943_P15A-2003", jis0208_size, [](std::size_t pointer) {
        // 60 rows: lead bytes 0x81 to 0x9F are rows 0 to 30, and row 31 jumps to 31 + 0xC1 = 0xE0.
        // The bytes between, 0xA0 to 0xDF, are not lead bytes in Shift_JIS. Trail bytes skip 0x7F
        // in the same way.
        const std::size_t lead = pointer / 188;
        const std::size_t trail = pointer % 188;
        return byte_sequence(lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
    });
    return index;
}

// JIS X 0212 is reached in EUC-JP through the prefix 0x8F, so three bytes go to ICU although the
// pointer counts only the last two.
const Index& jis0212_index() {
    static const Index index = icu_index("euc-jp-2007", 94 * 94, [](std::size_t pointer) {
        return byte_sequence(0x8F, pointer / 94 + 0xA1, pointer % 94 + 0xA1);
    });
    return index;
}

// The decoders follow the Encoding Standard's algorithms. Where those prepend bytes to the input,
// the bytes are always the ones just read, so the decoders step back instead.

void decode_utf8(std::string_view in, std::string& out) { out += to_valid_utf8(in); }

// Assembles 16-bit units from byte pairs and joins surrogate pairs across them. A byte order mark
// is not looked for; decode_body has removed it when there was one.
void decode_utf16(std::string_view in, bool big_endian, std::string& out) {
    std::size_t position = 0;
    // Optional rather than zero for "none", since 0x00 is an ordinary half of a unit: it is the
    // first byte of every ASCII character in big-endian text.
    std::optional<unsigned> lead_byte;
    std::optional<char32_t> lead_surrogate;
    while (position < in.size()) {
        const unsigned byte = byte_at(in, position++);
        if (!lead_byte) {
            lead_byte = byte;
            continue;
        }
        // With big-endian input 0x20 0xAC is U+20AC; little-endian input has the same unit as 0xAC
        // 0x20.
        const char32_t unit = big_endian ? (*lead_byte << 8) | byte : (byte << 8) | *lead_byte;
        lead_byte.reset();
        if (lead_surrogate) {
            const char32_t high = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The unit after an unpaired high surrogate may be good text, so its two bytes are
            // read again: 0xD800 0x0041 gives U+FFFD and then "A". The surrogate was cleared
            // above, so the second reading moves on.
            position -= 2;
            append_error(out);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_error(out);
        } else {
            append_utf8(out, unit);
        }
    }
    // One U+FFFD stands for whatever was cut off, even when a high surrogate and an odd byte are
    // both pending.
    if (lead_byte || lead_surrogate) append_error(out);
}

using SingleByteIndex = std::array<char32_t, 128>;

// The table starts at byte 0x80, so 0xE9 is entry 0x69. An entry of 0 marks a byte the encoding
// does not define and comes out as U+FFFD.
void decode_single_byte(std::string_view in, const SingleByteIndex& index, std::string& out) {
    for (char c : in) {
        const unsigned byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            out.push_back(c);
        else
            append_mapped(out, index[byte - 0x80]);
    }
}

// Maps 0x80 to 0xFF one to one onto U+F780 to U+F7FF, so no input is an error and the bytes can be
// recovered from the text.
void decode_x_user_defined(std::string_view in, std::string& out) {
    for (char c : in) {
        const unsigned byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            out.push_back(c);
        else
            append_utf8(out, 0xF780 + byte - 0x80);
    }
}

// Holds up to three bytes of an unfinished sequence in `first`, `second` and `third`; 0 means not
// yet read, which works because no accepted byte is below 0x30. The tests go from the longest
// pending sequence to the shortest, as a later byte is set only while the earlier ones are.
void decode_gb18030(std::string_view in, std::string& out) {
    std::size_t position = 0;
    unsigned first = 0;
    unsigned second = 0;
    unsigned third = 0;
    while (position < in.size()) {
        const unsigned byte = byte_at(in, position++);
        if (third != 0) {
            if (byte < 0x30 || byte > 0x39) {
                // Only the first byte is given up; the other two and the current one are read
                // again. 0x81 0x30 0x81 0x41 becomes U+FFFD, "0", and then the two-byte character
                // 0x81 0x41.
                position -= 3;
                first = second = third = 0;
                append_error(out);
                continue;
            }
            // Mixed-radix digits, most significant first. 0x90 0x30 0x81 0x30 gives 15 * 12600 =
            // 189000, which is U+10000.
            const std::size_t pointer =
                (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) + (third - 0x81) * 10 + byte - 0x30;
            first = second = third = 0;
            append_mapped(out, gb18030_ranges_code_point(pointer));
            continue;
        }
        if (second != 0) {
            if (byte >= 0x81 && byte <= 0xFE) {
                third = byte;
                continue;
            }
            // As above, just the first byte is lost: 0x81 0x30 0x41 becomes U+FFFD followed by
            // "0A".
            position -= 2;
            first = second = 0;
            append_error(out);
            continue;
        }
        if (first != 0) {
            // Two-byte trail bytes start at 0x40, so a digit byte here can only mean the four-byte
            // form.
            if (byte >= 0x30 && byte <= 0x39) {
                second = byte;
                continue;
            }
            const unsigned lead = first;
            first = 0;
            char32_t code_point = 0;
            if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE))
                code_point = gb18030_index()[gb18030_pointer(lead, byte)];
            // An ASCII byte that completes no character is read again as itself, so a stray lead
            // byte cannot swallow a newline or a quote: 0x81 0x0A gives U+FFFD and the newline. A
            // failing byte from 0x80 up is consumed with the lead, for one U+FFFD in all. The
            // other two-byte decoders use the same rule.
            if (code_point == 0 && byte < 0x80) --position;
            append_mapped(out, code_point);
            continue;
        }
        // A single 0x80 is the euro sign here, and 0xFF is the one byte that can start nothing.
        if (byte < 0x80)
            out.push_back(static_cast<char>(byte));
        else if (byte == 0x80)
            append_utf8(out, 0x20AC);
        else if (byte <= 0xFE)
            first = byte;
        else
            append_error(out);
    }
    // A sequence cut off by the end gives one U+FFFD for all its bytes; the input ending in 0x81
    // 0x30 does not yield the "0".
    if (first != 0 || second != 0 || third != 0) append_error(out);
}

// An Index holds one code point per pointer, so pointers that stand for two are kept apart from
// it.
struct Big5Pair {
    std::size_t pointer;
    char32_t first;
    char32_t second;
};

// Characters with no precomposed form in Unicode decode to two code points.
constexpr std::array<Big5Pair, 4> big5_pairs{{
    {1133, 0x00CA, 0x0304},
    {1135, 0x00CA, 0x030C},
    {1164, 0x00EA, 0x0304},
    {1166, 0x00EA, 0x030C},
}};

// `lead` is the pending first byte, or 0 for none. Each pass either starts a pair or finishes one,
// and `lead` is cleared before the pair is judged so that a failure leaves no state behind.
void decode_big5(std::string_view in, std::string& out) {
    std::size_t position = 0;
    unsigned lead = 0;
    while (position < in.size()) {
        const unsigned byte = byte_at(in, position++);
        if (lead != 0) {
            const unsigned this_lead = lead;
            lead = 0;
            char32_t code_point = 0;
            if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xFE)) {
                const std::size_t pointer = (this_lead - 0x81) * 157 + byte - (byte < 0x7F ? 0x40 : 0x62);
                // The pairs are tried before the index, which has no way to express them. 0x88
                // 0x62 is 7 * 157 + 0x62 - 0x40 = 1133, so it becomes U+00CA and the combining
                // macron U+0304.
                const auto pair = std::find_if(big5_pairs.begin(), big5_pairs.end(),
                                               [&](const Big5Pair& candidate) { return candidate.pointer == pointer; });
                if (pair != big5_pairs.end()) {
                    append_utf8(out, pair->first);
                    append_utf8(out, pair->second);
                    continue;
                }
                code_point = big5_index()[pointer];
            }
            if (code_point == 0 && byte < 0x80) --position;
            append_mapped(out, code_point);
            continue;
        }
        // Lead bytes 0x81 to 0x86 are accepted although their rows are empty; the failure comes
        // from the lookup, so 0x81 0xA1 gives one U+FFFD rather than two.
        if (byte < 0x80)
            out.push_back(static_cast<char>(byte));
        else if (byte >= 0x81 && byte <= 0xFE)
            lead = byte;
        else
            append_error(out);
    }
    if (lead != 0) append_error(out);
}

// Handles three forms: 0x8E and a byte for half-width katakana, 0x8F and two bytes for JIS X 0212,
// and plain pairs for JIS X 0208. The prefix tests come before the general pair, which would
// reject 0x8E and 0x8F as lead bytes.
void decode_euc_jp(std::string_view in, std::string& out) {
    std::size_t position = 0;
    unsigned lead = 0;
    bool jis0212 = false;
    while (position < in.size()) {
        const unsigned byte = byte_at(in, position++);
        if (lead == 0x8E && byte >= 0xA1 && byte <= 0xDF) {
            lead = 0;
            // 0x8E 0xB1 gives 0xFF61 + 0x10 = U+FF71.
            append_utf8(out, 0xFF61 - 0xA1 + byte);
            continue;
        }
        if (lead == 0x8F && byte >= 0xA1 && byte <= 0xFE) {
            // The second byte takes the place of the prefix, and the flag remembers which table
            // the pair belongs to. The new lead is at least 0xA1, so the next byte cannot come
            // back into this branch.
            jis0212 = true;
            lead = byte;
            continue;
        }
        if (lead != 0) {
            const unsigned this_lead = lead;
            lead = 0;
            char32_t code_point = 0;
            if (this_lead >= 0xA1 && this_lead <= 0xFE && byte >= 0xA1 && byte <= 0xFE) {
                // Rows and cells both count from 0xA1: 0xA4 0xA2 is 3 * 94 + 1 = 283, U+3042 in
                // JIS X 0208.
                const std::size_t pointer = (this_lead - 0xA1) * 94 + byte - 0xA1;
                code_point = jis0212 ? jis0212_index()[pointer] : jis0208_index()[pointer];
            }
            // Cleared on failure as well as success, or the next plain pair would be looked up in
            // JIS X 0212.
            jis0212 = false;
            if (code_point == 0 && byte < 0x80) --position;
            append_mapped(out, code_point);
            continue;
        }
        if (byte < 0x80)
            out.push_back(static_cast<char>(byte));
        else if (byte == 0x8E || byte == 0x8F || (byte >= 0xA1 && byte <= 0xFE))
            lead = byte;
        else
            append_error(out);
    }
    if (lead != 0) append_error(out);
}

// A state machine, since escape sequences switch the character set for all that follows. `state`
// is what the next byte is read as; `output_state` is the set chosen by the last complete escape,
// to which a broken escape returns.
void decode_iso_2022_jp(std::string_view in, std::string& out) {
    enum class State { ascii, roman, katakana, lead_byte, trail_byte, escape_start, escape };
    // The end of the input is handled as an item of its own, so that a half-read character or
    // escape can first report its error and fall back to a state that returns.
    constexpr int end_of_queue = -1;
    State state = State::ascii;
    State output_state = State::ascii;
    unsigned lead = 0;
    // Set while the last thing decoded was an escape sequence, so that two in a row are an error.
    bool output = false;
    std::size_t position = 0;
    while (true) {
        const int item = position < in.size() ? static_cast<int>(byte_at(in, position++)) : end_of_queue;
        const unsigned byte = static_cast<unsigned>(item);
        switch (state) {
            case State::ascii:
            case State::roman:
                if (item == end_of_queue) return;
                if (byte == 0x1B) {
                    state = State::escape_start;
                    break;
                }
                output = false;
                // Shift Out and Shift In are refused although they are ASCII. The roman set
                // differs from ASCII at two places, the yen sign for 0x5C and the overline for
                // 0x7E.
                if (byte > 0x7F || byte == 0x0E || byte == 0x0F)
                    append_error(out);
                else if (state == State::roman && byte == 0x5C)
                    append_utf8(out, 0x00A5);
                else if (state == State::roman && byte == 0x7E)
                    append_utf8(out, 0x203E);
                else
                    out.push_back(static_cast<char>(byte));
                break;
            case State::katakana:
                if (item == end_of_queue) return;
                if (byte == 0x1B) {
                    state = State::escape_start;
                    break;
                }
                output = false;
                // The same 63 characters as in the 8-bit encodings, moved down to 7 bits: 0x31 is
                // U+FF71.
                if (byte >= 0x21 && byte <= 0x5F)
                    append_utf8(out, 0xFF61 - 0x21 + byte);
                else
                    append_error(out);
                break;
            case State::lead_byte:
                if (item == end_of_queue) return;
                if (byte == 0x1B) {
                    state = State::escape_start;
                    break;
                }
                output = false;
                if (byte >= 0x21 && byte <= 0x7E) {
                    lead = byte;
                    state = State::trail_byte;
                } else {
                    append_error(out);
                }
                break;
            case State::trail_byte:
                // An escape in the middle of a character costs one U+FFFD for the lost lead byte
                // and is then still obeyed.
                if (item != end_of_queue && byte == 0x1B) {
                    state = State::escape_start;
                    append_error(out);
                    break;
                }
                // The state changes before the trail byte is judged, so a bad or absent one does
                // not leave the decoder waiting. 0x24 0x22 is pointer 3 * 94 + 1 = 283, the U+3042
                // that EUC-JP writes as 0xA4 0xA2.
                state = State::lead_byte;
                if (item != end_of_queue && byte >= 0x21 && byte <= 0x7E)
                    append_mapped(out, jis0208_index()[(lead - 0x21) * 94 + byte - 0x21]);
                else
                    append_error(out);
                break;
            case State::escape_start:
                if (item != end_of_queue && (byte == 0x24 || byte == 0x28)) {
                    // `lead` is borrowed for the middle byte of the escape. No character is
                    // pending at this point, since the trail-byte state has already given its lead
                    // up.
                    lead = byte;
                    state = State::escape;
                    break;
                }
                // Only the escape byte turns into U+FFFD; the byte after it is read again in the
                // old character set. At the end nothing was taken from the input, so there is
                // nothing to put back.
                if (item != end_of_queue) --position;
                output = false;
                state = output_state;
                append_error(out);
                break;
            case State::escape: {
                const unsigned escape_lead = lead;
                lead = 0;
                std::optional<State> next;
                // With 0x28 the final byte selects a one-byte set: "B" ASCII, "J" roman, "I"
                // katakana. With 0x24, "@" and "B" both select JIS X 0208. These tests use `item`,
                // so the end of the input matches none of them.
                if (escape_lead == 0x28 && item == 0x42) next = State::ascii;
                if (escape_lead == 0x28 && item == 0x4A) next = State::roman;
                if (escape_lead == 0x28 && item == 0x49) next = State::katakana;
                if (escape_lead == 0x24 && (item == 0x40 || item == 0x42)) next = State::lead_byte;
                if (next) {
                    state = output_state = *next;
                    // An escape directly after another one adds a U+FFFD, but the switch still
                    // takes effect. Any character between them clears the flag.
                    if (output) append_error(out);
                    output = true;
                    break;
                }
                // Puts back the middle byte and, if there was one, the final byte, so both are
                // decoded as text: in ASCII, an escape followed by "$x" becomes U+FFFD and "$x".
                position -= item == end_of_queue ? 1 : 2;
                output = false;
                state = output_state;
                append_error(out);
                break;
            }
        }
    }
}

// Mixes single bytes, half-width katakana and pairs. Trail bytes reach down to 0x40, so they
// overlap ASCII, and what a byte means depends on whether `lead` is set.
void decode_shift_jis(std::string_view in, std::string& out) {
    std::size_t position = 0;
    unsigned lead = 0;
    while (position < in.size()) {
        const unsigned byte = byte_at(in, position++);
        if (lead != 0) {
            const unsigned this_lead = lead;
            lead = 0;
            char32_t code_point = 0;
            if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC)) {
                // The inverse of the split in jis0208_index. 0x82 0xA0 is 1 * 188 + 0xA0 - 0x41 =
                // 283, which is U+3042.
                const std::size_t pointer =
                    (this_lead - (this_lead < 0xA0 ? 0x81 : 0xC1)) * 188 + byte - (byte < 0x7F ? 0x40 : 0x41);
                // The end-user-defined area Windows maps to the Private Use Area.
                if (pointer >= 8836 && pointer <= 10715) {
                    // Computed, not looked up: 0xF0 0x40 is pointer 8836 and gives U+E000, and
                    // pointer 10715 gives U+E757.
                    append_utf8(out, static_cast<char32_t>(0xE000 - 8836 + pointer));
                    continue;
                }
                code_point = jis0208_index()[pointer];
            }
            if (code_point == 0 && byte < 0x80) --position;
            append_mapped(out, code_point);
            continue;
        }
        // 0x80 passes through as U+0080. That takes two bytes in UTF-8, which is why this branch
        // encodes the value instead of copying the byte.
        if (byte <= 0x80)
            append_utf8(out, byte);
        else if (byte >= 0xA1 && byte <= 0xDF)
            append_utf8(out, 0xFF61 - 0xA1 + byte);
        else if ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC))
            lead = byte;
        else
            append_error(out);
    }
    if (lead != 0) append_error(out);
}

void decode_euc_kr(std::string_view in, std::string& out) {
    std::size_t position = 0;
    unsigned lead = 0;
    while (position < in.size()) {
        const unsigned byte = byte_at(in, position++);
        if (lead != 0) {
            const unsigned this_lead = lead;
            lead = 0;
            char32_t code_point = 0;
            // 0xB0 0xA1 is 47 * 190 + 0xA1 - 0x41 = 9026, U+AC00. The largest pair, 0xFE 0xFE, is
            // 23939, the last entry of the index.
            if (byte >= 0x41 && byte <= 0xFE) code_point = euc_kr_index()[(this_lead - 0x81) * 190 + byte - 0x41];
            if (code_point == 0 && byte < 0x80) --position;
            append_mapped(out, code_point);
            continue;
        }
        if (byte < 0x80)
            out.push_back(static_cast<char>(byte));
        else if (byte >= 0x81 && byte <= 0xFE)
            lead = byte;
        else
            append_error(out);
    }
    if (lead != 0) append_error(out);
}

// One value per decoding routine, not per encoding: the single-byte encodings share one and differ
// only in their table.
enum class Decoder {
    utf8,
    utf16le,
    utf16be,
    single_byte,
    gb18030,
    big5,
    euc_jp,
    iso_2022_jp,
    shift_jis,
    euc_kr,
    replacement,
    x_user_defined,
};

// `name` has to be spelled exactly as in encoding_labels, since names are compared byte for byte.
struct Encoding {
    std::string_view name;
    Decoder decoder;
    // The ICU converter a single-byte encoding's index is read from, chosen as the one whose
    // mapping of 0x80 to 0xFF agrees with the Encoding Standard's index.
    const char* icu_converter = nullptr;
};

// A row's position is also its number in single_byte_index_of; both are taken from this array, so
// rows may be reordered freely. GBK and gb18030 share a decoder, and ISO-8859-8 and ISO-8859-8-I
// share a table.
constexpr std::array<Encoding, 40> encodings{{
    {"UTF-8", Decoder::utf8},
    {"IBM866", Decoder::single_byte, "ibm-866_P100-1995"},
    {"ISO-8859-2", Decoder::single_byte, "ibm-912_P100-1995"},
    {"ISO-8859-3", Decoder::single_byte, "ibm-913_P100-2000"},
    {"ISO-8859-4", Decoder::single_byte, "ibm-914_P100-1995"},
    {"ISO-8859-5", Decoder::single_byte, "ibm-915_P100-1995"},
    {"ISO-8859-6", Decoder::single_byte, "ibm-1089_P100-1995"},
    {"ISO-8859-7", Decoder::single_byte, "ibm-9005_X110-2007"},
    {"ISO-8859-8", Decoder::single_byte, "ibm-5012_P100-1999"},
    {"ISO-8859-8-I", Decoder::single_byte, "ibm-5012_P100-1999"},
    {"ISO-8859-10", Decoder::single_byte, "iso-8859_10-1998"},
    {"ISO-8859-13", Decoder::single_byte, "ibm-921_P100-1995"},
    {"ISO-8859-14", Decoder::single_byte, "iso-8859_14-1998"},
    {"ISO-8859-15", Decoder::single_byte, "ibm-923_P100-1998"},
    {"ISO-8859-16", Decoder::single_byte},  // ICU 72 has no converter for it
    {"KOI8-R", Decoder::single_byte, "ibm-878_P100-1996"},
    {"KOI8-U", Decoder::single_byte, "ibm-1168_P100-2002"},
    {"macintosh", Decoder::single_byte, "macos-0_2-10.2"},
    {"windows-874", Decoder::single_byte, "ibm-1162_P100-1999"},
    {"windows-1250", Decoder::single_byte, "ibm-5346_P100-1998"},
    {"windows-1251", Decoder::single_byte, "ibm-5347_P100-1998"},
    {"windows-1252", Decoder::single_byte, "ibm-5348_P100-1997"},
    {"windows-1253", Decoder::single_byte, "ibm-5349_P100-1998"},
    {"windows-1254", Decoder::single_byte, "ibm-5350_P100-1998"},
    {"windows-1255", Decoder::single_byte, "ibm-9447_P100-2002"},
    {"windows-1256", Decoder::single_byte, "ibm-9448_X100-2005"},
    {"windows-1257", Decoder::single_byte, "ibm-9449_P100-2002"},
    {"windows-1258", Decoder::single_byte, "ibm-5354_P100-1998"},
    {"x-mac-cyrillic", Decoder::single_byte, "macos-7_3-10.2"},
    {"GBK", Decoder::gb18030},
    {"gb18030", Decoder::gb18030},
    {"Big5", Decoder::big5},
    {"EUC-JP", Decoder::euc_jp},
    {"ISO-2022-JP", Decoder::iso_2022_jp},
    {"Shift_JIS", Decoder::shift_jis},
    {"EUC-KR", Decoder::euc_kr},
    {"replacement", Decoder::replacement},
    {"UTF-16BE", Decoder::utf16be},
    {"UTF-16LE", Decoder::utf16le},
    {"x-user-defined", Decoder::x_user_defined},
}};
static_assert(encodings.size() == encoding_count);

// Checks at compile time that each name a label can resolve to has a row above. decode_text relies
// on it when it uses its search result without testing for the end.
constexpr bool every_label_has_a_decoder() {
    return std::all_of(encoding_labels.begin(), encoding_labels.end(), [](const EncodingLabel& label) {
        return std::any_of(encodings.begin(), encodings.end(),
                           [&](const Encoding& encoding) { return encoding.name == label.name; });
    });
}
static_assert(every_label_has_a_decoder());

// 0xA0 to 0xFF; below that ISO-8859-16 is ASCII and the C1 controls.
constexpr std::array<char32_t, 96> iso_8859_16_upper{{
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
}};

// Matched by encoding name, so a misspelled name would leave the patch without effect.
struct SingleBytePatch {
    std::string_view encoding;
    unsigned byte;
    char32_t code_point;  // 0 removes the entry
};

// Where ICU 72's converter disagrees with the Encoding Standard's index.
constexpr std::array<SingleBytePatch, 4> single_byte_patches{{
    {"KOI8-U", 0xAE, 0x045E},  // the index follows KOI8-RU here
    {"KOI8-U", 0xBE, 0x040E},
    {"windows-1253", 0xAA, 0},
    {"windows-1255", 0xCA, 0x05BA},
}};

// Makes the table for bytes 0x80 to 0xFF from ICU or from the constants above, then patches it.
// Entries left at 0 decode to U+FFFD.
SingleByteIndex single_byte_index(const Encoding& encoding) {
    SingleByteIndex index{};
    // A missing converter name means ISO-8859-16 and nothing else: another single-byte row without
    // one would silently get that encoding's characters.
    if (encoding.icu_converter == nullptr) {
        for (std::size_t i = 0; i < 0x20; ++i) index[i] = static_cast<char32_t>(0x80 + i);
        std::copy(iso_8859_16_upper.begin(), iso_8859_16_upper.end(), index.begin() + 0x20);
    } else {
        const Index from_icu = icu_index(encoding.icu_converter, index.size(),
                                         [](std::size_t pointer) { return byte_sequence(pointer + 0x80); });
        std::copy(from_icu.begin(), from_icu.end(), index.begin());
    }
    // Runs last, over either source: byte 0xAA of windows-1253 is entry 0x2A and is set back to 0
    // here, after ICU has filled it.
    for (const SingleBytePatch& patch : single_byte_patches)
        if (patch.encoding == encoding.name) index[patch.byte - 0x80] = patch.code_point;
    return index;
}

// The first use of any single-byte encoding builds the tables of all of them. Rows with another
// decoder keep a table of zeros, so the numbering matches `encodings`.
const SingleByteIndex& single_byte_index_of(std::size_t encoding_number) {
    static const auto indexes = [] {
        std::array<SingleByteIndex, encodings.size()> built{};
        for (std::size_t i = 0; i < encodings.size(); ++i)
            if (encodings[i].decoder == Decoder::single_byte) built[i] = single_byte_index(encodings[i]);
        return built;
    }();
    return indexes[encoding_number];
}

// Form feed counts as whitespace around an encoding label but not in an HTTP header, which is why
// there are two predicates.
bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_http_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Narrows the view without copying, so the result lives only as long as the text behind it.
std::string_view trim(std::string_view text, bool (*is_space)(char)) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// An empty text is no token, so a value such as "/html" is refused.
bool is_http_token(std::string_view text) {
    constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               punctuation.find(c) != std::string_view::npos;
    });
}

// Bytes from 0x80 up are allowed, so the test has to be made on the unsigned value. Empty text
// passes: charset="" counts as a charset parameter and ends the search.
bool is_http_quoted_string_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const unsigned byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

// "Collect an HTTP quoted string" with the value extracted; `position` is at the opening quote.
std::string collect_quoted_string(std::string_view input, std::size_t& position) {
    std::string value;
    ++position;
    while (true) {
        // Copies whole runs up to the next quote or backslash; min turns "not found" into the end
        // of the input. An unterminated string therefore yields everything that is left.
        const std::size_t stop = std::min(input.find_first_of("\"\\", position), input.size());
        value.append(input.substr(position, stop - position));
        position = stop;
        if (position >= input.size()) break;
        const char quote_or_backslash = input[position++];
        if (quote_or_backslash == '"') break;
        // A backslash as the very last character has nothing to escape and is kept. Elsewhere the
        // backslash is dropped and the next character taken literally, so \" adds a quote without
        // ending the string.
        if (position >= input.size()) {
            value.push_back('\\');
            break;
        }
        value.push_back(input[position++]);
    }
    return value;
}

// npos is the largest size_t, so min maps "not found" to the size. Callers can then use the result
// in substr and comparisons without a special case.
std::size_t find_or_end(std::string_view text, std::string_view any_of, std::size_t from) {
    return std::min(text.find_first_of(any_of, from), text.size());
}

}  // namespace

// Trims and lowers the label, then searches by bisection, so encoding_labels must stay sorted by
// its lower-case labels. An unknown label gives nullopt, and the choice of a fallback is the
// caller's.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    label = trim(label, is_ascii_whitespace);
    const std::string lowered = ascii_lower(label);
    const auto found =
        std::lower_bound(encoding_labels.begin(), encoding_labels.end(), lowered,
                         [](const EncodingLabel& entry, std::string_view key) { return entry.label < key; });
    if (found == encoding_labels.end() || found->label != lowered) return std::nullopt;
    return found->name;
}

// Reads type, subtype and then the parameters in turn: 'text/html; Charset="utf-8"' gives utf-8. A
// malformed type or subtype rejects the whole value, charset included. The text returned is not
// checked against the known encodings.
std::optional<std::string> charset_from_content_type(std::string_view value) {
    const std::string_view input = trim(value, is_http_whitespace);
    std::size_t position = find_or_end(input, "/", 0);
    if (position >= input.size() || !is_http_token(input.substr(0, position))) return std::nullopt;
    const std::size_t subtype_start = ++position;
    position = find_or_end(input, ";", position);
    if (!is_http_token(trim(input.substr(subtype_start, position - subtype_start), is_http_whitespace)))
        return std::nullopt;

    // At the top of each pass `position` is at a semicolon or at the end. Each path that continues
    // must keep that, since the first step skips one character unseen.
    while (position < input.size()) {
        ++position;
        while (position < input.size() && is_http_whitespace(input[position])) ++position;
        const std::size_t name_start = position;
        position = find_or_end(input, ";=", position);
        const std::string name = ascii_lower(input.substr(name_start, position - name_start));
        if (position < input.size()) {
            // A parameter without "=" is skipped; `position` is already at the semicolon the next
            // pass expects.
            if (input[position] == ';') continue;
            ++position;
        }
        if (position >= input.size()) break;

        std::string parameter_value;
        if (input[position] == '"') {
            parameter_value = collect_quoted_string(input, position);
            // Whatever stands between the closing quote and the next semicolon is ignored. A
            // semicolon inside the quotes has been consumed with the string and splits nothing.
            position = find_or_end(input, ";", position);
        } else {
            const std::size_t value_start = position;
            position = find_or_end(input, ";", position);
            std::string_view unquoted = input.substr(value_start, position - value_start);
            while (!unquoted.empty() && is_http_whitespace(unquoted.back())) unquoted.remove_suffix(1);
            // An empty unquoted value is passed over, so a later charset can still count; an empty
            // quoted one is not.
            if (unquoted.empty()) continue;
            parameter_value = unquoted;
        }
        // The first valid charset parameter is the MIME type's; later ones cannot replace it.
        if (name == "charset" && is_http_quoted_string_text(parameter_value)) return parameter_value;
    }
    return std::nullopt;
}

// Decodes by label, with UTF-8 for a label that is not known. A byte order mark is not removed
// here, so bytes that may carry one should go through decode_body.
std::string decode_text(std::string_view bytes, std::string_view encoding) {
    const std::string_view name = encoding_for_label(encoding).value_or("UTF-8");
    const auto found = std::find_if(encodings.begin(), encodings.end(),
                                    [&](const Encoding& candidate) { return candidate.name == name; });
    std::string out;
    // Only a first estimate: a byte of a legacy encoding can become two or three in UTF-8, and the
    // string then grows.
    out.reserve(bytes.size());
    switch (found->decoder) {
        case Decoder::utf8: decode_utf8(bytes, out); break;
        case Decoder::utf16le: decode_utf16(bytes, false, out); break;
        case Decoder::utf16be: decode_utf16(bytes, true, out); break;
        case Decoder::single_byte:
            // The distance from the start of `encodings` is the row number that
            // single_byte_index_of expects.
            decode_single_byte(bytes, single_byte_index_of(static_cast<std::size_t>(found - encodings.begin())), out);
            break;
        case Decoder::gb18030: decode_gb18030(bytes, out); break;
        case Decoder::big5: decode_big5(bytes, out); break;
        case Decoder::euc_jp: decode_euc_jp(bytes, out); break;
        case Decoder::iso_2022_jp: decode_iso_2022_jp(bytes, out); break;
        case Decoder::shift_jis: decode_shift_jis(bytes, out); break;
        case Decoder::euc_kr: decode_euc_kr(bytes, out); break;
        // The content is not looked at: a body of any length but zero becomes a single U+FFFD.
        case Decoder::replacement:
            if (!bytes.empty()) append_error(out);
            break;
        case Decoder::x_user_defined: decode_x_user_defined(bytes, out); break;
    }
    return out;
}

// A byte order mark outweighs the charset the server declared. It is cut off before decoding, so
// it does not show up as U+FEFF at the start of the text.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_text(bytes.substr(3), "UTF-8");
    if (bytes.starts_with("\xFE\xFF")) return decode_text(bytes.substr(2), "UTF-16BE");
    if (bytes.starts_with("\xFF\xFE")) return decode_text(bytes.substr(2), "UTF-16LE");
    std::string_view encoding = "UTF-8";
    std::optional<std::string> charset;
    if (content_type) charset = charset_from_content_type(*content_type);
    // A declared charset that is unknown is treated like a missing one.
    if (charset) encoding = encoding_for_label(*charset).value_or("UTF-8");
    return decode_text(bytes, encoding);
}

}  // namespace oi::net
