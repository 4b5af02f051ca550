/* A minimal firmware program, measured with the C interface (every function of it, signing with
 * MIRAVEL_BUDGET_METHOD) and without it (MIRAVEL_BUDGET_BASELINE): the difference is what the
 * interface costs a device. Inputs come from volatile memory so that nothing is folded away. */
#include <miraveltoken/miraveltoken.h>

volatile uint32_t g_clock = 1697990400u;
volatile char g_sink;
static char g_text[MT_TOKEN_MAX_LENGTH + 1];

int main(void) {
#ifdef MIRAVEL_BUDGET_BASELINE
    g_text[0] = (char)g_clock;
    g_sink = g_text[0];
#else
    mt_request request = MT_REQUEST_INIT;
    request.method = MIRAVEL_BUDGET_METHOD;
    request.product_id = "TQ5378xxxx";
    request.device_name = "xxx-0001";
    request.key = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";
    request.et = g_clock;
    size_t length = 0;
    mt_field field = MT_FIELD_NONE;
    uint32_t et = 0;
    int statuses = (int)mt_token(&request, g_text, sizeof g_text, &length, &field);
    statuses += (int)mt_signature(&request, g_text, sizeof g_text, &length, &field);
    statuses += (int)mt_string_to_sign(&request, g_text, sizeof g_text, &length, &field);
    statuses += (int)mt_check_request(&request, &field);
    statuses += (int)mt_check_key(request.key);
    statuses += (int)mt_expiry_from_date(2030, 1, 1, &et);
    g_sink = (char)(g_text[length / 2] + statuses + (char)et + mt_status_text(MT_OK)[0] +
                    mt_field_name(field)[0]);
#endif
    return 0;
}
