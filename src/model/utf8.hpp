#pragma once
// UTF-8 validity at the byte level, shared by the JSON writer and reader and the log forms.

#include <cstddef>

namespace model {

// Length (1..4) of the valid UTF-8 sequence that starts at p[0], or 0 when p[0] does not
// start one within the n bytes available (n > 0). Overlong forms, surrogates and code points
// above U+10FFFF are invalid.
size_t Utf8SeqLen(const unsigned char* p, size_t n);

}  // namespace model
