/* A device's MQTT credentials from its provisioned identity and key and its clock: the
 * username is the product ID, the client ID the device name, the password a token.
 *
 * The clock matters: the password carries an expiry (et), and the cloud refuses a token that has
 * expired. Until the clock has been set (by SNTP, a cellular modem or the cloud's own time
 * service), the device cannot know what "a day from now" is. Do not sign with an unset clock,
 * which reads as 1970 and makes a token that expired decades ago; do not sign with a far-future
 * et either, since a password that never expires is one that can be replayed for ever. Wait for
 * the time, then sign; and sign again before the token expires, as this example's next_renewal
 * shows. */
#include <miraveltoken/miraveltoken.h>

#include <stdio.h>

/* Provisioned into the device at manufacture; in a real product, from protected storage. */
static const char kProductId[] = "TQ5378xxxx";
static const char kDeviceName[] = "xxx-0001";
static const char kDeviceKey[] = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";

/* Seconds since 1970-01-01 UTC, 0 while the clock is not set. Here a fixed time of 2026. */
static uint32_t clock_now(void) {
    return 1796083200u;
}

#define TOKEN_LIFETIME_SECONDS (24u * 3600u)
/* Tokens are renewed an hour before they expire. */
#define RENEW_BEFORE_SECONDS 3600u
/* Any clock before this build's date is a clock that has not been set. */
#define EARLIEST_PLAUSIBLE_TIME 1767225600u /* 2026-01-01 */

typedef struct mqtt_credentials {
    const char* username;
    const char* client_id;
    char password[MT_TOKEN_MAX_LENGTH + 1];
    uint32_t next_renewal;
} mqtt_credentials;

/* MT_OK, or why no password could be made; the clock not being set is MT_ERROR_EMPTY on the
 * expiry. */
static mt_status make_credentials(mqtt_credentials* credentials, mt_field* field) {
    const uint32_t now = clock_now();
    if (now < EARLIEST_PLAUSIBLE_TIME) {
        *field = MT_FIELD_EXPIRY;
        return MT_ERROR_EMPTY;
    }
    mt_request request = MT_REQUEST_INIT;
    request.type = MT_APP_MQTT_PASSWORD;
    request.method = MT_METHOD_SHA256;
    request.product_id = kProductId;
    request.device_name = kDeviceName;
    request.key = kDeviceKey;
    request.et = now + TOKEN_LIFETIME_SECONDS;
    credentials->username = kProductId;
    credentials->client_id = kDeviceName;
    credentials->next_renewal = request.et - RENEW_BEFORE_SECONDS;
    return mt_token(&request, credentials->password, sizeof credentials->password, NULL, field);
}

int main(void) {
    static mqtt_credentials credentials;
    mt_field field = MT_FIELD_NONE;
    const mt_status status = make_credentials(&credentials, &field);
    if (status != MT_OK) {
        printf("no credentials: %s %s\n", mt_field_name(field), mt_status_text(status));
        return 1;
    }
    printf("username: %s\nclient id: %s\npassword: %s\nrenew at: %lu\n", credentials.username,
           credentials.client_id, credentials.password, (unsigned long)credentials.next_renewal);
    return 0;
}
