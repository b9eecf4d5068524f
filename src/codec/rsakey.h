// The element writer and reader under the RSA key text: base64 of an
// "<RSAKeyValue>" document whose child elements hold the key numbers in base64.
#ifndef TARVEX_SRC_CODEC_RSAKEY_H
#define TARVEX_SRC_CODEC_RSAKEY_H

#include "core/internal.h"
#include "tarvex/codec.h"

// Writes "<name>content</name>" (content NULL: empty content) into a new
// string in *out. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL out or a
// NULL or empty name; TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_xml_element(const char *name, const char *content, char **out);

// Copies into a new string in *out the content of the first "<name>" tag of the
// NUL-terminated xml (name matched ignoring case), up to the first "</" after
// it, trimmed of spaces. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL
// out, NULL xml, or a NULL, empty or over 20 characters long name;
// TARVEX_ERR_FAILED when the tag or the "</" is missing or fewer than two
// characters remain; TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_xml_element_text(const char *xml, const char *name, char **out);

#endif
