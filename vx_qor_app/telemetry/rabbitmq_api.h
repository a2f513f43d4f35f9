// AMQP 0-9-1 publishing to the operator's broker (rabbitmq-c).
//
// Every message uses a fresh connection: connect (2 s), login with SASL PLAIN,
// channel 1 in confirm mode, publish to the exchange "tracking.fleetyard" with
// content type "text/plain", persistent delivery and `mandatory` set, wait for
// the broker's confirmation (2 s), close.
// Broker host, port, vhost, user and password come from the settings file.
#pragma once

#define RABBITMQ_EXCHANGE "tracking.fleetyard"
#define RABBITMQ_KEY_GPS "qor.gps"
#define RABBITMQ_KEY_AUTHEN "qor.authen"

// Connect, RPC, login and send time-outs, and the wait for the confirmation.
#define RABBITMQ_TIMEOUT_SEC 2

// Publishes `message_body` with the routing key `queue_name`. 0 only when the
// broker confirmed the message (basic.ack) and did not return it; -1 on any
// failure: no connection, login refused, channel refused, a nack, a message
// returned unroutable (no queue bound), no confirmation in time, or the
// channel or connection closed by the broker (for example a missing exchange).
int rabbitmq_publish_data(const char* queue_name, const char* message_body);
