// Base64 decoding and encoding of text (runtime/base64.cpp).
#pragma once

// 0, or -1 on a character outside the alphabet ("Bad string" reported
// with its position, never the text: it is a credential) or
// when the result does not fit in outlen ("String too big" in outbuf).
int websDecode64(char *outbuf, const char *string, int outlen);
void websEncode64(char *outbuf, const char *string, int outlen);
