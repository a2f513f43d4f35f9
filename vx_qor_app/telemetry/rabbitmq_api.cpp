#include "telemetry/rabbitmq_api.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/mdvr_debug.h"
#include "core/settings.h"

namespace {

constexpr amqp_channel_t kChannel = 1;
constexpr int kFrameMax = 131072;

timeval seconds(int s) {
  timeval tv{};
  tv.tv_sec = s;
  return tv;
}

// Outcome of waiting for the broker's answer to our one published message.
enum class confirm_result { ack, nack, returned, timeout, channel_closed, connection_closed, error };

// Waits for basic.ack / basic.nack of delivery tag 1 until the deadline.
// The message is published `mandatory`: one that no queue took comes back as
// basic.return (before its ack), and then it was not delivered at all.
// A channel.close or connection.close from the broker is answered with its
// close-ok so the broker can release the connection at once.
confirm_result wait_for_confirm(amqp_connection_state_t conn, std::string* reason) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(RABBITMQ_TIMEOUT_SEC);
  bool returned = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
    if (left.count() <= 0) return confirm_result::timeout;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame_noblock(conn, &frame, &tv);
    if (rc == AMQP_STATUS_TIMEOUT) return confirm_result::timeout;
    if (rc != AMQP_STATUS_OK) {
      *reason = amqp_error_string2(rc);
      return confirm_result::error;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_t& m = frame.payload.method;
    switch (m.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto* ack = static_cast<amqp_basic_ack_t*>(m.decoded);
        if (frame.channel == kChannel && (ack->delivery_tag == 1 || ack->multiple))
          return returned ? confirm_result::returned : confirm_result::ack;
        break;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        // Its header and body frames follow; they are skipped as non-method frames.
        auto* r = static_cast<amqp_basic_return_t*>(m.decoded);
        if (frame.channel == kChannel) {
          returned = true;
          reason->assign(static_cast<const char*>(r->reply_text.bytes), r->reply_text.len);
        }
        break;
      }
      case AMQP_BASIC_NACK_METHOD:
        if (frame.channel == kChannel) return confirm_result::nack;
        break;
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
        reason->assign(static_cast<const char*>(c->reply_text.bytes), c->reply_text.len);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        return confirm_result::channel_closed;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
        reason->assign(static_cast<const char*>(c->reply_text.bytes), c->reply_text.len);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return confirm_result::connection_closed;
      }
      default:
        break;  // anything else is ignored
    }
  }
}

const char* confirm_text(confirm_result r) {
  switch (r) {
    case confirm_result::ack:
      return "ack";
    case confirm_result::nack:
      return "nack";
    case confirm_result::returned:
      return "returned by the broker";
    case confirm_result::timeout:
      return "no confirmation in time";
    case confirm_result::channel_closed:
      return "channel closed by the broker";
    case confirm_result::connection_closed:
      return "connection closed by the broker";
    case confirm_result::error:
      return "connection error";
  }
  return "";
}

bool rpc_ok(amqp_connection_state_t conn) {
  return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
}

}  // namespace

int rabbitmq_publish_data(const char* queue_name, const char* message_body) {
  if (queue_name == nullptr || message_body == nullptr) return -1;
  const qor_settings& cfg = settings();

  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) {
    QLOG_RED("RabbitMQ Error: Unable to create AMQP connection\n");
    return -1;
  }
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (sock == nullptr) {
    QLOG_RED("RabbitMQ Error: Unable to create TCP socket\n");
    amqp_destroy_connection(conn);
    return -1;
  }
  timeval tv = seconds(RABBITMQ_TIMEOUT_SEC);
  if (amqp_socket_open_noblock(sock, cfg.broker_host.c_str(), cfg.broker_port, &tv) !=
      AMQP_STATUS_OK) {
    QLOG_RED("RabbitMQ Error: Unable to open TCP socket\n");
    amqp_destroy_connection(conn);
    return -1;
  }

  amqp_set_rpc_timeout(conn, &tv);
  // The login handshake has its own (12 s) default; a silent peer must not hold
  // the publisher longer than the other steps.
  amqp_set_handshake_timeout(conn, &tv);
  if (setsockopt(amqp_get_sockfd(conn), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    QLOG_RED("RabbitMQ Warning: setsockopt SO_SNDTIMEO failed (%s)\n", std::strerror(errno));
  }

  amqp_rpc_reply_t login =
      amqp_login(conn, cfg.broker_vhost.c_str(), 0, kFrameMax, 0, AMQP_SASL_METHOD_PLAIN,
                 cfg.broker_user.c_str(), cfg.broker_password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    QLOG_RED("RabbitMQ Error: Login failed\n");
    amqp_destroy_connection(conn);
    return -1;
  }

  amqp_channel_open(conn, kChannel);
  if (!rpc_ok(conn)) {
    QLOG_RED("RabbitMQ Error: Unable to open channel\n");
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return -1;
  }
  // Confirm mode: a message counts as delivered only once the broker says so.
  amqp_confirm_select(conn, kChannel);
  if (!rpc_ok(conn)) {
    QLOG_RED("RabbitMQ Error: Unable to enable publisher confirms\n");
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return -1;
  }

  amqp_basic_properties_t props{};
  // Persistent, so a durable queue keeps the record over a broker restart;
  // mandatory, so a record no queue takes is returned instead of dropped.
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  int result = -1;
  bool channel_open = true;
  bool connection_open = true;
  int rc = amqp_basic_publish(conn, kChannel, amqp_cstring_bytes(RABBITMQ_EXCHANGE),
                              amqp_cstring_bytes(queue_name), 1, 0, &props,
                              amqp_cstring_bytes(message_body));
  if (rc != AMQP_STATUS_OK) {
    QLOG_RED("RabbitMQ Error: Publish failed\n");
  } else {
    std::string reason;
    confirm_result cr = wait_for_confirm(conn, &reason);
    if (cr == confirm_result::ack) {
      result = 0;
    } else {
      QLOG_RED("RabbitMQ Error: Publish not confirmed (%s%s%s)\n", confirm_text(cr),
               reason.empty() ? "" : ": ", reason.c_str());
      if (cr == confirm_result::channel_closed) channel_open = false;
      if (cr == confirm_result::connection_closed || cr == confirm_result::error) {
        channel_open = false;
        connection_open = false;
      }
    }
  }

  if (channel_open) amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS);
  if (connection_open) amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return result;
}
