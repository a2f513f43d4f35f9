// Broker records of a training session: the GNSS record every 10 s and the
// verification record at the end of each 300-second recognition cycle, their
// publisher threads, and the re-publishing of stored records.
//
// Each live record is built in rabbitmq_info.gps / .auth, filed in the session
// database with Sent 0, published, and marked Sent 1 only when the broker
// confirmed it; whatever is not marked is re-sent by the non-real-time thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Builds, logs and publishes the live GNSS record. 0 when published, -1 otherwise.
int RabbitMQ_Publish_Gps();

// Uploads the verification photo ("/tmp/auth.jpg"), builds, logs and publishes
// the live verification record. 0 when published, -1 otherwise.
int RabbitMQ_Publish_Auth();

// Re-publishes one stored GNSS record. 0 or -1.
int RabbitMQ_Backup_Gps(time_t Time, const char* Status, const char* UserCode, const char* Dir,
                        float Dis, float Lat, float Lng, float Vel, int GpsStatus, int GsmStatus,
                        const char* Seri, uint8_t Sent, const char* TeacherCode,
                        const char* SessionId);

// Uploads the stored photo again and re-publishes one stored verification
// record; a photo that no longer exists is published with an empty "FilePath".
// The body carries "Sent": 0 like every verification record. 0 or -1.
int RabbitMQ_Backup_Auth(time_t Time, const char* Seri, const char* UserCode, const char* Status,
                         float Lat, float Lng, float Dis, const char* TeacherCode,
                         const char* SessionId, uint8_t Sent, const char* FilePathLocal,
                         float Speed);

// The re-send of one stored verification record with the server path of its
// photo kept with the row: when *server_path is set the photo is not uploaded
// again; when it is empty the photo is uploaded first (as RabbitMQ_Backup_Auth)
// and *server_path receives the new path (*uploaded = true) for the caller to
// keep. 0 published; RABBITMQ_RESEND_UPLOAD_FAILED when the upload got no
// usable answer (the backend is away: no fault of the record); -1 otherwise.
#define RABBITMQ_RESEND_UPLOAD_FAILED -2
int rabbitmq_resend_auth(time_t Time, const char* Seri, const char* UserCode, const char* Status,
                         float Lat, float Lng, float Dis, const char* TeacherCode,
                         const char* SessionId, const char* FilePathLocal, float Speed,
                         std::string* server_path, bool* uploaded);

// One pass of each publisher thread: when a session is open and the record is
// requested, build it, file it, publish it, mark it sent, count it (and for
// GNSS refresh the session totals). 1 when a record was handled, 0 when there
// was nothing to do.
int rabbitmq_publish_gps_duty();
int rabbitmq_publish_auth_duty();

// Start rabbitmq_publish_gps_process / rabbitmq_publish_auth_process. 0 or -1.
int create_rabbitmq_publish_gps_thread();
int create_rabbitmq_publish_auth_thread();

// Messages the broker confirmed since start (live and re-sent): lets the
// re-send tell a broker that is down from one record that keeps failing.
unsigned long long rabbitmq_delivered_count();

// Time of the live record (auth 0: GNSS, 1: verification) being published
// right now, 0 when none: the re-send leaves that row to its publisher.
time_t rabbitmq_inflight_time(int auth);
