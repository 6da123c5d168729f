/*
 * Hands out the channel's retry view, whose complete type the conversion needs.
 */
#include "channel/viewer_startup_view.h"

#include "channel/startup_retry_view.h"

namespace qvl {

StartupRetryChannel* CQVLChannel::ViewerStartupView::Retry() { return channel_.startupRetryView_.get(); }

}  // namespace qvl
