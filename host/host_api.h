// Host framework classes are shared between the host and every plug-in:
// their type information and tables must resolve to one definition even
// when a plug-in builds with hidden visibility.
#pragma once

#define HOST_API __attribute__((visibility("default")))
