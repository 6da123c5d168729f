// vesk::SubscriberInterface lives in the public header: it is what the host holds.
#pragma once

#include "vesk/subscriber_interface.h"
