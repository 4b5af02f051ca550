/* A minimal firmware program, measured with the C interface (every function of it, or mt_token
 * alone with MIRAVEL_BUDGET_TOKEN_ONLY, signing with MIRAVEL_BUDGET_METHOD) and without it
 * (MIRAVEL_BUDGET_BASELINE): the difference is what the interface costs a device. Every input
 * comes from volatile memory, so that no call is folded into a constant, even by link-time
 * optimisation. */
#include <miraveltoken/miraveltoken.h>

volatile uint32_t g_clock = 1697990400u;
volatile int g_one = 1;
const char* volatile g_product_id = "TQ5378xxxx";
const char* volatile g_device_name = "xxx-0001";
const char* volatile g_key = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";
volatile char g_sink;
static char g_text[MT_TOKEN_MAX_LENGTH + 1];

int main(void) {
#ifdef MIRAVEL_BUDGET_BASELINE
    g_text[0] = (char)g_clock;
    g_sink = g_text[0];
#else
    const int one = g_one;
    mt_request request = MT_REQUEST_INIT;
    request.type = (mt_app_type)(MT_APP_MQTT_PASSWORD + one - 1);
    request.method = (mt_method)(MIRAVEL_BUDGET_METHOD * one);
    request.product_id = g_product_id;
    request.device_name = g_device_name;
    request.key = g_key;
    request.et = g_clock;
    size_t length = 0;
    mt_field field = MT_FIELD_NONE;
    uint32_t et = 0;
    int statuses = (int)mt_token(&request, g_text, sizeof g_text, &length, &field);
#ifndef MIRAVEL_BUDGET_TOKEN_ONLY
    statuses += (int)mt_signature(&request, g_text, sizeof g_text, &length, &field);
    statuses += (int)mt_string_to_sign(&request, g_text, sizeof g_text, &length, &field);
    statuses += (int)mt_check_request(&request, &field);
    statuses += (int)mt_check_key(request.key);
    statuses += (int)mt_expiry_from_date(2029 + one, one, one, &et);
    statuses += mt_status_text((mt_status)statuses)[0] + mt_field_name(field)[0];
    statuses += (int)mt_version();
#endif
    g_sink = (char)(g_text[length / 2] + statuses + (char)et);
#endif
    return 0;
}
