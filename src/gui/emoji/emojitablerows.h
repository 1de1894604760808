#pragma once

// The emoji catalogue as compiled-in literals, one array per category. The arrays are generated
// at build time from emojitables.txt; EmojiTables turns them into the lists the picker shows.

namespace TLN::EmojiTableRows {

struct Row
{
    const char *shortname;
    const char *unicode; // UTF-8
};

extern const Row people[];
extern const int peopleCount;
extern const Row nature[];
extern const int natureCount;
extern const Row food[];
extern const int foodCount;
extern const Row activity[];
extern const int activityCount;
extern const Row travel[];
extern const int travelCount;
extern const Row objects[];
extern const int objectsCount;
extern const Row symbols[];
extern const int symbolsCount;
extern const Row flags[];
extern const int flagsCount;

} // namespace TLN::EmojiTableRows
