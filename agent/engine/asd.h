/* Saving the persistent area and the logger settings changed at run time. */
#ifndef AGENT_ENGINE_ASD_H
#define AGENT_ENGINE_ASD_H

/* Saves /var/asd into flash through the "asdsave" role; 0 or -1. */
int ManagerSaveAsd();

#endif
