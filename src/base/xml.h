#pragma once
// The strict expat set-up of the readers of outside XML: a namespace-aware parser that reads
// UTF-8 only, refuses document type and entity declarations, and never reads an external or
// parameter entity.

#include <expat.h>

#include <string_view>

namespace lorewell::base {

// Separates namespace URI and local name in the names expat reports. U+0001 cannot occur in
// an XML 1.0 document, not even through a character reference.
inline constexpr char kXMLNamespaceSeparator = '\x01';

// True when expat would not read `data` as UTF-8 whatever it is told: a UTF-16 byte-order
// mark, or a NUL byte among the first two bytes (read as UTF-16 without a mark). Such input
// is refused before it reaches a parser.
bool XMLInputNotUTF8(std::string_view data);

// What the strict set-up refuses while parsing.
enum class XMLRefusal {
  kEncoding,   // the XML declaration names an encoding other than UTF-8 (in any letter case)
  kDirective,  // a document type declaration, at its first token, or an entity declaration
};

namespace xml_detail {
bool isUTF8Name(const XML_Char* encoding);
XML_Parser newStrictParser(void* user, XML_XmlDeclHandler decl, XML_StartDoctypeDeclHandler doctype,
                           XML_EntityDeclHandler entity);

template <auto Refuse>
struct strictHandlers {
  static void XMLCALL decl(void* u, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding && !isUTF8Name(encoding)) Refuse(u, XMLRefusal::kEncoding, encoding);
  }
  static void XMLCALL doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Refuse(u, XMLRefusal::kDirective, nullptr);
  }
  static void XMLCALL entity(void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                             const XML_Char*, const XML_Char*) {
    Refuse(u, XMLRefusal::kDirective, nullptr);
  }
};
}  // namespace xml_detail

// A strict parser (see above) with `user` as its handlers' user data, or nullptr when expat
// cannot allocate one. What it refuses is reported as Refuse(user, refusal, encoding), with
// the declared name for kEncoding and nullptr otherwise; Refuse records it and stops the
// parser (XML_StopParser). The caller adds its own content handlers and frees the parser
// with XML_ParserFree.
template <auto Refuse>
XML_Parser NewStrictXMLParser(void* user) {
  using H = xml_detail::strictHandlers<Refuse>;
  return xml_detail::newStrictParser(user, &H::decl, &H::doctype, &H::entity);
}

// Feeds all of `data` to the parser in pieces of at most 1 MiB, the last one marked final (an
// empty input is one final piece). False as soon as expat reports an error or a handler has
// stopped the parser; the parser still answers XML_GetErrorCode and the position queries.
bool ParseXML(XML_Parser parser, std::string_view data);

}  // namespace lorewell::base
