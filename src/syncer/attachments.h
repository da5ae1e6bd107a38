#pragma once
// The files attached to Confluence pages, read as documents of their own. For a page the
// synchronizer stores, AttachmentReader lists the attachments, chooses those our document
// readers handle within the size limit (documents/attachment.h), downloads those whose version the index does not hold
// yet, and reads each into sections. Each attachment becomes a page of the same run: its own
// id ("att…"), its file name as title, the page's access list and ancestors (the page last),
// breadcrumbs "page title > file name". The store ties it to its page (AttachmentStore), so
// that it changes access list, is soft-deleted and is restored with it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "documents/attachment.h"
#include "model/model.h"
#include "model/section.h"
#include "params/params.h"
#include "repository/stores.h"
#include "source/source.h"

namespace lorewell::syncer {

// "sync_attachments" and "attachment_max_bytes".
struct AttachmentSettings {
  bool enabled = true;
  int64_t maxBytes = documents::kDefaultAttachmentMaxBytes;
};
AttachmentSettings AttachmentSettingsFrom(const params::Values& settings);

// The index page id of a Confluence attachment: its id, "att" in front when it lacks one.
std::string AttachmentPageID(std::string_view attachmentID);

// The address that opens the file in its page: the page's URL with the attachment preview.
std::string AttachmentURL(const model::RawPage& page, const source::Attachment& attachment);

// One attachment as the page loop takes it.
struct AttachmentDoc {
  model::RawPage page;                         // the attachment as a page (no body)
  repository::AttachmentLink link;             // Readable false: it failed and only its failure is stored
  std::vector<model::ParsedSection> sections;  // its reader's sections, breadcrumbs under the page title
};

// What one page's attachments came to.
struct AttachmentsOfPage {
  std::vector<AttachmentDoc> docs;  // read now (or failed now), in listing order
  // The listing and the stored attachments were read: `gone` holds those the page lost.
  bool listed = false;
  std::vector<std::string> current;  // page ids of the attachments the page still has
  std::vector<std::string> gone;     // page ids of stored attachments it no longer has
  int64_t skipped = 0;               // of a type the readers do not take, or too large
  int64_t failed = 0;                // could not be downloaded or read (each also in errors)
  int64_t unchanged = 0;             // the index holds their listed version already
  std::vector<base::Error> errors;   // listing or reading failures, each naming page and file
};

class AttachmentReader {
 public:
  // The source and the store must outlive the reader; `store` may be null (nothing is known
  // stored: every attachment is read).
  AttachmentReader(const source::ConfluenceSource& src, repository::AttachmentStore* store)
      : src_(src), store_(store) {}

  // The attachments of a page that is being stored. With `forceAll` an attachment whose stored
  // text is missing is read again although its version is unchanged. `stored`: what the index
  // holds of them, and `listed`: the source's listing of them, when the caller read those
  // already. Failures are logged.
  AttachmentsOfPage Read(const base::Context& ctx, const model::RawPage& page, const AttachmentSettings& settings,
                         bool forceAll, const std::map<std::string, repository::StoredAttachment>* stored = nullptr,
                         const base::Result<source::Attachments>* listed = nullptr) const;

 private:
  const source::ConfluenceSource& src_;
  repository::AttachmentStore* store_;
};

}  // namespace lorewell::syncer
