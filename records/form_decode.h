// Form field decoding: one item of an application/x-www-form-urlencoded body
// becomes one field line of the record. All decoding is done in place; a
// decoded string is never longer than the text it came from.
#pragma once

#include <cstdio>

// Splits Item at its first "=" into name and value and decodes both in place:
// Item becomes the name, and the value is returned (inside Item's storage).
// The name is only percent-decoded; in the value "+" becomes a space, then
// percent sequences are decoded, then each newline becomes a space. An item
// without "=" is a name with an empty value. Touches nothing but Item.
char *DecodeField(char *Item);

// Decodes Item as DecodeField does and writes the line "name=value".
void StoreField(FILE *f, char *Item);

// Replaces each "%" and two hexadecimal digits by the byte they stand for; a
// "%" not followed by two hexadecimal digits is dropped. Never reads past the
// terminator.
void urlDecode(char *p);

// The value 0 to 255 of the two hexadecimal digits at pC.
int TwoHex2Int(const char *pC);

// Replaces every cOld in cStr by cNew.
void strcvrt(char *cStr, char cOld, char cNew);
