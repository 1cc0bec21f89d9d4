#pragma once

// The stamp options dialog: its template and its items. Plain macros, so that the resource compiler builds
// the template from the same header that the module, the hosts and the tool read.
#define KRENT_DIALOG_STAMP_OPTIONS 214
#define KRENT_ITEM_OK 1
#define KRENT_ITEM_CANCEL 2
#define KRENT_ITEM_ROWS 1271
#define KRENT_ITEM_COLUMNS 1272
#define KRENT_ITEM_ROWS_LABEL 1273
#define KRENT_ITEM_COLUMNS_LABEL 1274

#ifndef RC_INVOKED
#include <cstdint>

namespace dialog_ids {
inline constexpr int32_t kStampOptions = KRENT_DIALOG_STAMP_OPTIONS;
inline constexpr int32_t kOk = KRENT_ITEM_OK;
inline constexpr int32_t kCancel = KRENT_ITEM_CANCEL;
inline constexpr int32_t kRows = KRENT_ITEM_ROWS;
inline constexpr int32_t kColumns = KRENT_ITEM_COLUMNS;
inline constexpr int32_t kRowsLabel = KRENT_ITEM_ROWS_LABEL;
inline constexpr int32_t kColumnsLabel = KRENT_ITEM_COLUMNS_LABEL;
}  // namespace dialog_ids
#endif
