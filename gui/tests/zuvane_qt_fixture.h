#pragma once
// zuvane with the real Qt backend: the program's artwork, and a user whose locations come from
// the environment, so that the settings file holds only what Options writes.
#include "artwork.h"
#include "gui_fixture.h"
#include "qt_test_support.h"

namespace zuvane::test {

class ZuvaneQtFixture : public varn::test::QtUiTest {
  protected:
    void SetUp() override {
        QtUiTest::SetUp();
        register_artwork();
        files.locations_in_environment();
    }
    UserFiles files;
};

}  // namespace zuvane::test
