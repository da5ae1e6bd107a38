/*
 * Checks a file's extension against a fixed list, hands the bytes to DocumentParser and puts the
 * page title in front of the breadcrumbs it returns, so the sections stand under their page.
 */
#include "documents/attachment.h"

#include <algorithm>
#include <array>
#include <string>

#include "documents/document.h"

namespace lorewell::documents {

bool ReadableAttachment(std::string_view fileName) {
  // Entries stay in lower case and keep their dot, because documentExtension returns that form.
  static constexpr std::array<std::string_view, 7> kRead = {".pdf", ".docx",     ".xlsx", ".csv",
                                                            ".md",  ".markdown", ".txt"};
  const std::string ext = documentExtension(fileName);
  return std::find(kRead.begin(), kRead.end(), ext) != kRead.end();
}

base::Result<std::vector<model::ParsedSection>> ReadAttachment(std::string_view pageTitle, std::string_view fileName,
                                                               std::string_view data) {
  // DocumentParser alone accepts more, such as .json or an unknown extension whose content reads
  // as text, so this check has to come first.
  if (!ReadableAttachment(fileName))
    return base::Fail(
        "attachments of type " +
        (documentExtension(fileName).empty() ? std::string("without extension") : documentExtension(fileName)) +
        " are not read");
  auto sections = DocumentParser().ParseSections(fileName, data);
  if (!sections) return sections;
  const std::string under = std::string(pageTitle) + std::string(model::kBreadcrumbSep);
  for (auto& section : *sections) section.Breadcrumbs = under + section.Breadcrumbs;
  return sections;
}

}  // namespace lorewell::documents
