// Bringing the controller up: the start-up sequence after a stack reset and the initialisation
// sequence that follows every controller reset.
#include "stack/core/stack_frame.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_event_handlers.h"
#include "stack/hci/hci_events.h"
#include "stack/hci/lower_transport.h"

void HcResetBM() {
  StartLTL();  // the reader must be armed before the controller answers
  HCI_Reset();
  HCI_Read_Revision_Information();  // picks the Create Connection form
  HCI_Read_Buffer_Size();           // flow control of ACL data
  HCI_Read_BD_ADDR();
  HcInitBMAfterReset();
}

void HcInitBMAfterReset() {
  HCI_Change_Local_Name(StackLocalName());
  HCI_Write_Page_Timeout(kPageTimeoutSlots);
  HCI_Set_Event_Filter();
  HCI_Read_Local_Features();
  HCI_Write_PIN_Type(kPinTypeVariable);
  HCI_Write_Scan_Enable(kScanEnableInquiryAndPage);
}
