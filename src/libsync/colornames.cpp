/*
 * Checks a colour name by its text alone, without building a colour. A name starting with "#" is
 * judged by the number and kind of its digits; any other name is reduced to lower-case ASCII
 * without blanks and looked up in the sorted keyword table.
 */
#include "colornames.h"

#include <QString>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace TLN::ColorNames {

namespace {

// Sorted, for the binary search.
constexpr std::array<std::string_view, 148> keywords {
    "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black",
    "blanchedalmond", "blue", "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse",
    "chocolate", "coral", "cornflowerblue", "cornsilk", "crimson", "cyan", "darkblue", "darkcyan",
    "darkgoldenrod", "darkgray", "darkgreen", "darkgrey", "darkkhaki", "darkmagenta", "darkolivegreen",
    "darkorange", "darkorchid", "darkred", "darksalmon", "darkseagreen", "darkslateblue",
    "darkslategray", "darkslategrey", "darkturquoise", "darkviolet", "deeppink", "deepskyblue",
    "dimgray", "dimgrey", "dodgerblue", "firebrick", "floralwhite", "forestgreen", "fuchsia",
    "gainsboro", "ghostwhite", "gold", "goldenrod", "gray", "green", "greenyellow", "grey", "honeydew",
    "hotpink", "indianred", "indigo", "ivory", "khaki", "lavender", "lavenderblush", "lawngreen",
    "lemonchiffon", "lightblue", "lightcoral", "lightcyan", "lightgoldenrodyellow", "lightgray",
    "lightgreen", "lightgrey", "lightpink", "lightsalmon", "lightseagreen", "lightskyblue",
    "lightslategray", "lightslategrey", "lightsteelblue", "lightyellow", "lime", "limegreen", "linen",
    "magenta", "maroon", "mediumaquamarine", "mediumblue", "mediumorchid", "mediumpurple",
    "mediumseagreen", "mediumslateblue", "mediumspringgreen", "mediumturquoise", "mediumvioletred",
    "midnightblue", "mintcream", "mistyrose", "moccasin", "navajowhite", "navy", "oldlace", "olive",
    "olivedrab", "orange", "orangered", "orchid", "palegoldenrod", "palegreen", "paleturquoise",
    "palevioletred", "papayawhip", "peachpuff", "peru", "pink", "plum", "powderblue", "purple", "red",
    "rosybrown", "royalblue", "saddlebrown", "salmon", "sandybrown", "seagreen", "seashell", "sienna",
    "silver", "skyblue", "slateblue", "slategray", "slategrey", "snow", "springgreen", "steelblue",
    "tan", "teal", "thistle", "tomato", "transparent", "turquoise", "violet", "wheat", "white",
    "whitesmoke", "yellow", "yellowgreen"
};

// Compares with ASCII ranges because QChar's own digit test also accepts digits of other scripts.
// An empty view passes, so the caller checks the length first.
bool isHexDigits(QStringView digits)
{
    return std::all_of(digits.begin(), digits.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

} // namespace

bool isValid(QStringView name)
{
    if (name.startsWith(u'#')) {
        // "#a1b2c3" has 6 digits and passes, "#12345" has 5 and fails, and so does a lone "#".
        // Blanks are not skipped in this form.
        const QStringView digits = name.mid(1);
        const qsizetype length = digits.size();
        return (length == 3 || length == 6 || length == 8 || length == 9 || length == 12) && isHexDigits(digits);
    }
    // Longer than the reader of the GUI's colour type accepts.
    if (name.isEmpty() || name.size() > 255)
        return false;
    std::string key;
    key.reserve(name.size());
    for (const QChar c : name) {
        if (c.isSpace())
            continue;
        // Must come before the narrowing to char below: U+0161 would otherwise be cut to 0x61 and
        // pass for "a".
        if (c.unicode() > 0x7f)
            return false;
        key.push_back(char(c.toLower().unicode()));
    }
    // "Light Blue" arrives here as "lightblue" and is found. A name made of blanks alone arrives
    // empty and is not.
    return std::binary_search(keywords.begin(), keywords.end(), std::string_view(key));
}

} // namespace TLN::ColorNames
