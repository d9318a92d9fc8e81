// The program's texts as code page 932 bytes, zero-terminated. Their readable
// UTF-8 source is texts.def; the build generates the definitions from it.
#pragma once

#define RW_TEXT(name, utf8) extern const char name[];
#include "texts.def"
#undef RW_TEXT

// One generated text with its UTF-8 source, for checking the conversion.
struct RwTextEntry {
    const char* name;
    const char* cp932;
    const char* utf8;
};

// Every text of texts.def, in file order.
extern const RwTextEntry kRwTexts[];
extern const unsigned kRwTextCount;
