/*
 * Resolves each labelled series once, at construction, into pointers held in small arrays, so that
 * later counting needs an array index and no label lookup. The positions are the contract: writers
 * pick a slot by kind, direction, cause or state. Packet counts add up call by call, whereas
 * setCensus overwrites the gauges from a whole snapshot and samplePeer feeds the histograms. A
 * registry passed in must outlive the object, which keeps a reference to it.
 */
#include "sfu/media_metrics.hpp"

#include <string>

namespace vorlane::sfu {

// Both arms are lvalues of one type, so reg_ binds to a registry and copies neither.
MediaMetrics::MediaMetrics(metrics::Registry* reg) : reg_(reg ? *reg : own_) {
  constexpr std::array<std::string_view, 2> kinds{"voice", "video"};
  // The order must follow DropCause, whose value is the column: QueueFull is 3 and so counts under
  // queue_full.
  constexpr std::array<std::string_view, 4> causes{"rate_limit", "malformed", "no_route", "queue_full"};
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const std::string kind(kinds[k]);
    for (std::size_t d = 0; d < 2; ++d) {
      const metrics::Labels labels{{"kind", kind}, {"direction", d == 0 ? "in" : "out"}};
      flows_[k][d].packets = &reg_.counter("vorlane_media_packets_total",
                                           "RTP packets received from senders (in) and sent to receivers (out).", labels);
      flows_[k][d].bytes = &reg_.counter("vorlane_media_bytes_total",
                                         "RTP bytes (header and payload) received (in) and sent (out).", labels);
    }
    for (std::size_t c = 0; c < causes.size(); ++c) {
      drops_[k][c] = &reg_.counter("vorlane_media_dropped_packets_total",
                                   "Media packets not forwarded, by cause (a queue_full drop is one receiver's copy).",
                                   {{"kind", kind}, {"cause", std::string(causes[c])}});
    }
  }
  for (std::size_t s = 0; s < peers_.size(); ++s) {
    const metrics::Labels state{{"state", std::string(Text(static_cast<PeerState>(s)))}};
    peers_[s] = &reg_.gauge("vorlane_voice_peers", "Voice peer connections by state.", state);
    videoPeers_[s] = &reg_.gauge("vorlane_video_peers",
                                 "Video peer connections (shares' uploads and viewers' downloads) by state.", state);
  }
  udp_ = &reg_.gauge("vorlane_voice_peers_connected", "Connected voice peers by the transport of their selected pair.",
                     {{"transport", "udp"}});
  tcp_ = &reg_.gauge("vorlane_voice_peers_connected", "Connected voice peers by the transport of their selected pair.",
                     {{"transport", "tcp"}});
  rtt_ = &reg_.histogram("vorlane_voice_rtt_seconds", "Round-trip time of connected voice peers, sampled every 10 s.",
                         {0.005, 0.01, 0.025, 0.05, 0.1, 0.2, 0.4, 0.8, 1.6});
  jitter_ = &reg_.histogram("vorlane_voice_jitter_seconds",
                            "Jitter of connected voice peers' upstream, sampled every 10 s.",
                            {0.001, 0.0025, 0.005, 0.01, 0.02, 0.04, 0.08, 0.16});
}

// Zero counts are written too, so a state that its last peer has left falls back to 0.
void MediaMetrics::setCensus(const PeerCensus& census) {
  for (std::size_t s = 0; s < peers_.size(); ++s) {
    peers_[s]->set(census.byState[s]);
    videoPeers_[s]->set(census.videoByState[s]);
  }
  udp_->set(census.udp);
  tcp_->set(census.tcp);
}

void MediaMetrics::samplePeer(const sfu::Stats& stats) {
  if (stats.State != PeerState::Connected) return;
  // A zero round-trip time is skipped, as it would count in the lowest bucket; 30 ms is observed
  // as 0.03.
  if (stats.RTT.count() > 0) rtt_->observe(std::chrono::duration<double>(stats.RTT).count());
  if (stats.PacketsUp > 0) jitter_->observe(stats.JitterMs / 1000);
}

}  // namespace vorlane::sfu
