/*
 * Lays the settings record out as a fixed page of text lines and writes them to the debug log.
 * Headings go to their line numbers first, then each printed field goes to its own, so the order
 * of the field table does not matter. A value line looks up the heading above it for the prefix to
 * cut and the label width. Fields are loaded one at a time, so a merge running meanwhile can show
 * up half applied.
 */
#include "channel/channel_config_print.h"

#include <string_view>

#include "core/logger.h"

namespace vesk {
namespace {

constexpr size_t kPrintoutLines = 69;

// A header ("\t\t[Title]") or sub-header ("\t\t  [Title]") line. The value lines below
// it, up to the next heading, pad their labels to `width`; a label is its field's key
// path without `prefix`.
struct Heading {
  uint8_t line;
  std::string_view title;
  bool sub;
  size_t width;
  std::string_view prefix;
};

// Must stay in ascending line order for HeadingOf. Scheduler needs no width or prefix because
// Executor follows on the next line.
constexpr Heading kHeadings[] = {
    {1, "Base", false, 29, "base."},
    {7, "Memory Pool", false, 29, "memory_pool."},
    {9, "Peer Manager", false, 29, "peer_manager."},
    {22, "Scheduler", false, 0, ""},
    {23, "Executor", true, 34, "scheduler.executor."},
    {30, "Base", true, 34, "scheduler."},
    {37, "Segment Generator", false, 29, "segment_generator."},
    {42, "Segment Manager - Subscriber", false, 29, "segment_manager.subscriber."},
    {48, "Download Controller", false, 36, "download_controller."},
    {55, "Statistic Aggregator", false, 33, "statistic_aggregator."},
    {57, "Content", true, 33, "statistic_aggregator.content."},
    {60, "Segment", true, 33, "statistic_aggregator.segment."},
    {66, "Peer", true, 33, "statistic_aggregator.peer."},
};

// Takes the last heading above the line: for 24 the loop passes 1, 7, 9 and 22 and ends on 23,
// Executor.
const Heading& HeadingOf(uint8_t line) {
  const Heading* heading = &kHeadings[0];
  for (const Heading& h : kHeadings) {
    if (h.line < line) heading = &h;
  }
  return *heading;
}

std::string ValueText(const ChannelConfigField& f) {
  if (const auto* flag = std::get_if<LiveBool*>(&f.field)) return (*flag)->load() ? "true" : "false";
  const uint64_t value =
      std::visit([](const auto* field) { return static_cast<uint64_t>(field->load()); }, f.field);
  switch (f.unit) {
    case ConfigPrintUnit::kPlain:
      return std::to_string(value);
    case ConfigPrintUnit::kMs:
      return std::to_string(value) + " ms";
    // The shift drops the remainder: 5242880 gives 5 MB, 1048575 gives 0 MB.
    case ConfigPrintUnit::kMegabytes:
      return std::to_string(value >> 20) + " MB";
    case ConfigPrintUnit::kKilobytes:
      return std::to_string(value >> 10) + " KB";
  }
  return std::to_string(value);
}

std::string ValueLine(const ChannelConfigField& f) {
  const Heading& heading = HeadingOf(f.print_line);
  std::string_view label = f.path;
  if (label.starts_with(heading.prefix)) label.remove_prefix(heading.prefix.size());
  std::string line(14, ' ');
  line += "- ";
  line += label;
  // The test keeps the unsigned subtraction from wrapping. "peer.connect_retry_interval" has 27
  // characters and gets 2 spaces to reach 29.
  if (label.size() < heading.width) line.append(heading.width - label.size(), ' ');
  line += ": ";
  line += ValueText(f);
  return line;
}

}  // namespace

std::vector<std::string> ChannelConfigLines(const ChannelConfig& config) {
  std::vector<std::string> lines(kPrintoutLines);
  for (const Heading& h : kHeadings) lines[h.line - 1] = (h.sub ? "\t\t  [" : "\t\t[") + std::string(h.title) + "]";
  // The field list takes the record as writable; nothing here stores.
  for (const ChannelConfigField& f : ChannelConfigFields(const_cast<ChannelConfig&>(config))) {
    if (f.print_line != 0 && f.print_line <= kPrintoutLines) lines[f.print_line - 1] = ValueLine(f);
  }
  return lines;
}

void PrintChannelConfig(const ChannelConfig& config) {
  // Tested first so that the page is not built when it would not be written.
  if (!Logger::GetInstance().Enabled(kLogDebug)) return;
  for (const std::string& line : ChannelConfigLines(config)) VLOG_DEBUG << line;
}

}  // namespace vesk
