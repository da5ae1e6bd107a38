/*
 * Screens input for UTF-16, builds a strict expat parser and feeds it a whole buffer. The
 * screening comes first, because the forced UTF-8 setting does not override a byte-order mark. No
 * state is kept here between calls.
 */
#include "base/xml.h"

#include <algorithm>

#include "base/strings.h"

namespace lorewell::base {

bool XMLInputNotUTF8(std::string_view data) {
  // The size test guards data[1]; shorter input goes on to the parser.
  return data.size() >= 2 &&
         (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF") || data[0] == '\0' || data[1] == '\0');
}

namespace xml_detail {

// "UTF-8" passes, "utf8" does not.
bool isUTF8Name(const XML_Char* encoding) { return ToLowerASCII(encoding) == "utf-8"; }

XML_Parser newStrictParser(void* user, XML_XmlDeclHandler decl, XML_StartDoctypeDeclHandler doctype,
                           XML_EntityDeclHandler entity) {
  // Forcing UTF-8 overrides what the declaration claims; the declaration handler refuses any
  // other claim.
  XML_Parser p = XML_ParserCreateNS("UTF-8", kXMLNamespaceSeparator);
  if (!p) return nullptr;
  XML_SetUserData(p, user);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetXmlDeclHandler(p, decl);
  XML_SetStartDoctypeDeclHandler(p, doctype);
  XML_SetEntityDeclHandler(p, entity);
  return p;
}

}  // namespace xml_detail

bool ParseXML(XML_Parser parser, std::string_view data) {
  // Keeps each length within the int that XML_Parse takes.
  constexpr size_t kPiece = 1 << 20;
  size_t off = 0;
  do {
    size_t len = std::min(kPiece, data.size() - off);
    // Exactly 1 MiB is one final piece, with no empty call after it.
    bool last = off + len == data.size();
    if (XML_Parse(parser, data.data() + off, static_cast<int>(len), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
      return false;
    off += len;
  } while (off < data.size());
  return true;
}

}  // namespace lorewell::base
