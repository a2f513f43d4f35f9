/*
 * Runs the modem thread: it opens and configures the serial port, powers up GNSS, then repeats
 * passes that query the position, count passes without an answer, set the system clock from GNSS
 * time, detect a stopped vehicle, refresh the modem identity and network figures every 15th pass,
 * and handle SMS. Counters that must survive from pass to pass live in one static gps_thread_state
 * owned by the thread body. The position lives in the global gps_info. While the fake-GPS flag is
 * 1, fake passes replace real ones. Once silent_passes reaches GPS_SILENT_PASSES_REOPEN, the port
 * is closed, opened again and the start-up sequence runs again.
 */
#include "positioning/gps_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/update_time.h"
#include "positioning/gps_at.h"
#include "positioning/gps_parse.h"
#include "positioning/gps_sms.h"
#include "qor_clock.h"
#include "qor_root.h"

// A null path is handled like a failed open. O_NOCTTY keeps the modem from becoming the process's
// controlling terminal.
int gps_open_modem_port(const char* path) {
  int fd = path != nullptr ? open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    QLOG_RED("ttyUSB1: No such file or directory\n");
    return -1;
  }
  struct termios tio;
  std::memset(&tio, 0, sizeof tio);
  tcgetattr(fd, &tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  // Clears the size, parity and two-stop-bit flags, then sets 8 data bits. CLOCAL ignores the
  // modem control lines and CREAD enables the receiver.
  tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD | CLOCAL;
  // No input processing, output processing, echo or line editing, so AT replies arrive byte for
  // byte as the modem sent them.
  tio.c_iflag = IGNPAR;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  // Drops whatever was queued before the new settings, so the first reply read belongs to the
  // first command.
  tcflush(fd, TCIFLUSH);
  tcsetattr(fd, TCSANOW, &tio);
  gps_pause(2);
  return fd;
}

// The GNSS wait has no limit: the thread stays here until gnss_power_on_and_ready succeeds.
// AT+CMGF=1 selects SMS text mode and AT+CMGD=1,4 deletes every stored message. Their replies are
// read only to drain the port.
void gps_startup_sequence(int fd) {
  char buf[256];
  if (send_at_command(fd, "AT\r") == 0) read_response(fd, buf, sizeof buf);
  while (!gnss_power_on_and_ready(fd)) {
    QLOG_YELLOW("GNSS chưa sẵn sàng, chờ 1 giây...\n");
    gps_pause(1);
  }
  QLOG_GREEN("GNSS đã bật và sẵn sàng\n");
  for (const char* cmd : {"AT+CGPSHOT\r", "AT+CAGPS\r", "AT+CMGF=1\r", "AT+CMGD=1,4\r"})
    if (send_at_command(fd, cmd) == 0) read_response(fd, buf, sizeof buf);
}

void gps_info_clear(GPS_GNSS_& gps) {
  gps.status = 0;
  std::memset(&gps.time, 0, sizeof gps.time);
  gps.lat.clear();
  gps.lon.clear();
  gps.forceSpeedZero = 0;
  gps.speed.clear();
  gps.vehicle_stop = 0;
  gps.satellite = 0;
  gps.at_response.clear();
}

// Publishes the fake coordinates as a valid fix, then moves both by 0.00005 degrees per pass. The
// speed counts 1..120 and wraps: at 120 it is shown once, then reset to 0 and stepped to 1. A
// forced stop empties the speed for that pass and returns 6 s instead of 1, but the fake speed
// still advances.
unsigned gps_fake_pass(gps_thread_state& st, GPS_GNSS_& gps) {
  unsigned pause = 0;
  gps.status = 1;
  gps.lat.setf("%f", st.fake_lat);
  gps.lon.setf("%f", st.fake_lon);
  if (gps.forceSpeedZero == 1) {
    gps.forceSpeedZero = 0;
    gps.speed.clear();
    gps.vehicle_stop = 1;
    pause += 5;
  } else {
    gps.vehicle_stop = 0;
    gps.speed.setf("%d", st.fake_speed);
  }
  st.fake_lat += 0.00005f;
  st.fake_lon += 0.00005f;
  if (st.fake_speed > 119) st.fake_speed = 0;
  st.fake_speed += 1;
  return pause + 1;
}

// forceSpeedZero is a one-shot request: it is cleared as soon as it is taken, so one request
// causes one stop.
bool gps_forced_stop(GPS_GNSS_& gps) {
  if (gps.forceSpeedZero != 1) return false;
  gps.forceSpeedZero = 0;
  gps.speed.clear();
  gps.vehicle_stop = 1;
  return true;
}

// The caller updates prev_status only after this call, so here it still holds the previous pass's
// status. With the backend reachable, the clock is set only on the pass where the fix comes back.
bool gps_time_duty(gps_thread_state& st, GPS_GNSS_& gps, bool server_reachable) {
  uint8_t status = gps.status;
  if (status != 1 || (status == st.prev_status && server_reachable)) return false;
  bool set = false;
  if (status != st.prev_status) {
    st.gnss_time_timer = 3600;
    QLOG_GREEN("Có kết nối GPS trở lại\n");
    // One line per regained fix, so the log shows where the fix came back.
    QLOG_PLAIN("Vị trí GPS: %s, %s\n", gps.lat.str().c_str(), gps.lon.str().c_str());
  }
  // tm_year counts from 1900, so 125..130 accepts only the years 2025–2030 and rejects a zeroed or
  // implausible GNSS time. The timer is raised to 3600 when the fix comes back, so that pass
  // passes this test. After a set it restarts at 0 and gains 1 per pass, so the next set comes
  // 3600 passes later.
  if (st.gnss_time_timer >= 3600 && gps.time.tm_year > 124 && gps.time.tm_year <= 130) {
    st.gnss_time_timer = 0;
    QLOG_GREEN("Cập nhật thời gian theo thời gian của GPS\n");
    const struct tm& t = gps.time;
    update_systemTime_from_gpsTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                   t.tm_sec);
    update_time_rtc();
    set = true;
  }
  st.gnss_time_timer++;
  return set;
}

void gps_stop_detection(gps_thread_state& st, GPS_GNSS_& gps) {
  // An empty speed (as after a forced stop) parses as 0.0 and counts as slow. Slow readings raise
  // the count 1, 2, 3, and the third marks the vehicle stopped.
  if (std::atof(gps.speed.str().c_str()) < 3.0) {
    st.slow_speed_count++;
  } else {
    st.slow_speed_count = 0;
    gps.vehicle_stop = 0;
  }
  if (st.slow_speed_count > 2) gps.vehicle_stop = 1;
}

// Starting at 0, the calls that see 0..14 return false. The 16th call sees 15, returns true and
// restarts at 1. From then on, every 15th call is due.
bool gps_info_due(gps_thread_state& st) {
  bool due = false;
  if (st.info_pass > 14) {
    st.info_pass = 0;
    due = true;
  }
  st.info_pass++;
  return due;
}

void gps_modem_info(int fd) {
  char reply[1024];
  char text[32];
  // strnlen is capped at 3, so the IMEI and ICCID are queried only while the stored value is
  // shorter than 3 characters. Once known, they are not read again.
  if (strnlen(module_4g_info.module_id.str().c_str(), 3) <= 2 &&
      send_at_command(fd, "AT+CGSN\r") == 0) {
    read_response(fd, reply, sizeof reply);
    QLOG_PLAIN("%s\n", reply);
    parse_cgsn(reply, text, sizeof text);
    module_4g_info.module_id.set(text);
  }
  if (strnlen(module_4g_info.sim_iccid.str().c_str(), 3) <= 2 &&
      send_at_command(fd, "AT+CICCID\r") == 0) {
    read_response(fd, reply, sizeof reply);
    QLOG_PLAIN("%s\n", reply);
    parse_iccid(reply, text, sizeof text);
    module_4g_info.sim_iccid.set(text);
  }
  // AT+COPS=3,0 selects the long alphanumeric operator format that the following AT+COPS? reports.
  if (send_at_command(fd, "AT+COPS=3,0\r") == 0) read_response(fd, reply, sizeof reply);
  if (send_at_command(fd, "AT+COPS?\r") == 0) {
    read_response(fd, reply, sizeof reply);
    char name[32];
    parse_cops(reply, name, sizeof name);
    http_info.device_status.networkOperatorName.set(name);
  }
  if (send_at_command(fd, "AT+CPSI?\r") == 0) {
    read_response(fd, reply, sizeof reply);
    QLOG_PLAIN("%s\n", reply);
    char tech[16];
    int level = 0;
    parse_cpsi(reply, tech, sizeof tech, &level);
    http_info.device_status.networkAccessTechnologySelected.set(tech);
    http_info.device_status.networkSignalQuality = level;
  }
  char sms[512];
  if (receive_sms(fd, sms, sizeof sms) == 1) {
    set_received_sms(sms);
    QLOG_PLAIN("Nhận sms: %s\n", sms);
  }
  // A send that gps_sms_send_duty marked 2 returns to 0 only here, so sendRequest stays 2 until
  // the next information block.
  if (module_4g_info.sms.sendRequest == 2) module_4g_info.sms.sendRequest = 0;
}

void gps_sms_send_duty(int fd) {
  // Marking the request 2 before sending means each request of 1 is taken by exactly one pass.
  if (module_4g_info.sms.sendRequest != 1) return;
  module_4g_info.sms.sendRequest = 2;
  char phone[16];
  char message[512];
  module_4g_info.sms.phoneNumber.get(phone, sizeof phone);
  module_4g_info.sms.message.get(message, sizeof message);
  module_4g_info.sms.sendResult = static_cast<int8_t>(send_sms(fd, phone, message));
}

// A failed send counts as a silent pass and pauses 1 s. A reply counts as an answer only when
// read_response returns 0. prev_status is updated after gps_time_duty so that the time duty can
// see the change of fix.
void gps_main_pass(int fd, gps_thread_state& st) {
  if (gps_forced_stop(gps_info)) gps_pause(5);
  if (send_at_command(fd, "AT+CGNSSINFO\r") != 0) {
    gps_answer_duty(st, gps_info, false);
    gps_pause(1);
  } else {
    char reply[512];
    gps_answer_duty(st, gps_info, read_response(fd, reply, sizeof reply) == 0);
    gps_info.at_response.setf("%s\n", reply);
    parse_cgnssinfo(reply, &gps_info);
    gps_time_duty(st, gps_info, http_info.device_status.server == 1);
    st.prev_status = gps_info.status;
    gps_stop_detection(st, gps_info);
  }
  if (gps_info_due(st)) gps_modem_info(fd);
  gps_sms_send_duty(fd);
}

void gps_answer_duty(gps_thread_state& st, GPS_GNSS_& gps, bool answered) {
  if (answered) {
    st.silent_passes = 0;
    return;
  }
  // The count saturates at UINT16_MAX instead of wrapping to 0. The fix is dropped only on the
  // pass where the count equals GPS_SILENT_PASSES_INVALID, so this happens once per run of
  // silence.
  if (st.silent_passes < UINT16_MAX) st.silent_passes++;
  if (st.silent_passes == GPS_SILENT_PASSES_INVALID && gps.status == 1) {
    // The last position is stale: no record may carry it as a fix.
    gps.status = 0;
    QLOG_YELLOW("Modem không trả lời, vị trí GPS không còn hợp lệ\n");
  }
}

bool gps_modem_lost(const gps_thread_state& st) {
  return st.silent_passes >= GPS_SILENT_PASSES_REOPEN;
}

// Never returns -1: it retries once a second until the path is readable and writable and the open
// succeeds.
int gps_reopen_modem_port(const char* path) {
  for (;;) {
    if (access(path, R_OK | W_OK) == 0) {
      int fd = gps_open_modem_port(path);
      if (fd >= 0) return fd;
    }
    qor_sleep_ms(1000);
  }
}

// Only the first open can end the thread. Later losses go through the endless reopen. st is
// static, so the other counters carry over a reopen; silent_passes is reset because the new port
// has not been silent yet. Fake passes do not touch silent_passes or prev_status. On leaving fake
// mode, the record is cleared so the fake coordinates do not remain as a fix.
void* uart_recv_gps_process(void*) {
  const std::string path = qor_path(GPS_MODEM_PORT);
  int fd = gps_open_modem_port(path.c_str());
  if (fd < 0) return nullptr;
  static gps_thread_state st;
  for (;;) {
    gps_startup_sequence(fd);
    st.silent_passes = 0;
    while (!gps_modem_lost(st)) {
      if (data_config.feature_info.fake_gps == 1) {
        while (data_config.feature_info.fake_gps == 1) gps_pause(gps_fake_pass(st, gps_info));
        gps_info_clear(gps_info);
      }
      gps_main_pass(fd, st);
    }
    QLOG_YELLOW("Modem không trả lời, mở lại cổng %s\n", GPS_MODEM_PORT);
    close(fd);
    fd = gps_reopen_modem_port(path.c_str());
  }
  return nullptr;
}

int create_uart_recv_gps_thread() {
  return qor_thread_start("gps_modem", uart_recv_gps_process);
}
