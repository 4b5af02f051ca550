// Resource ids of the dialog program, shared by the resource script and the code.
#pragma once

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MAIN 102
#define IDR_MAINFRAME 128

#define IDC_RESULT 1000
#define IDC_PRODUCT_ID 1001
#define IDC_DEVICE_NAME 1002
#define IDC_KEY 1003
#define IDC_METHOD 1004
#define IDC_EXPIRY_DATE 1005
#define IDC_APP_TYPE 1006
#define IDC_USER_ID 1007
#define IDC_PROJECT_ID 1008
#define IDC_GROUP_ID 1009
#define IDC_KEY_LABEL 1010
#define IDC_VERSION_LABEL 1011
#define IDC_PRODUCT_ID_LABEL 1012
#define IDC_DEVICE_NAME_LABEL 1013
#define IDC_USER_ID_LABEL 1014
#define IDC_PROJECT_ID_LABEL 1015
#define IDC_GROUP_ID_LABEL 1016
#define IDC_METHOD_LABEL 1017
#define IDC_APP_TYPE_LABEL 1018

#define IDS_APP_TYPE_MQTT 200
#define IDS_APP_TYPE_USER 201
#define IDS_APP_TYPE_GROUP 202
#define IDS_KEY_LABEL_DEVICE 210
#define IDS_KEY_LABEL_USER 211
#define IDS_KEY_LABEL_GROUP 212
#define IDS_VERSION_LABEL 220
// A refusal: the field's label as its subject, and whether the resources in force translate the
// engine's problems, which then lie at IDS_PROBLEM_FIRST + their code (generated from
// lang/zh-CN.json, in the order of the engine's table).
#define IDS_PROBLEM_SUBJECT 230
#define IDS_PROBLEMS_TRANSLATED 231
#define IDS_PROBLEM_FIRST 2000

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
